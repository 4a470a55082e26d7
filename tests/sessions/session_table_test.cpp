/*
 * Checks that sessions can be opened, looked up, logged out, evicted and swept while the table's
 * three views stay in step. Sessions are opened through start_session, the token is cut out of the
 * Set-Cookie value it returns, and that token goes back in as a Cookie header, so lookups and
 * logouts take the path of a real request. The current second is passed in as a plain number,
 * which lets a test step past a session's end without waiting. Tests that remove sessions while
 * others remain finish with expect_views_agree, because a removal has to reach by_token, by_user
 * and ends alike.
 */
#include "sessions/session_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <vector>

#include "sessions/session_cookie.h"

namespace strov {
namespace {

boost::beast::http::fields cookie_header(std::string_view value) {
  boost::beast::http::fields fields;
  fields.insert("Cookie", value);
  return fields;
}

// The token inside an opening Set-Cookie value.
std::string token_of(std::string_view set_cookie) {
  // Copied into a string of its own, because callers pass the temporary that start_session
  // returns.
  return std::string(set_cookie.substr(session_cookie_prefix.size(), session_token_length));
}

constexpr std::int64_t t0 = 1'800'000'000;  // an ordinary wall-clock second

// The token goes into the header unchanged, so malformed and empty ones can be tried as well as
// real ones.
std::optional<std::string> user_of(const std::string& token, const SessionTable& sessions, std::int64_t now = t0) {
  return current_user(cookie_header("orvex_session=" + token), sessions, now);
}

// The three views hold the same sessions: every token of a user's list and
// every end is a session of that user and that end, and nothing more.
void expect_views_agree(const SessionTable& sessions) {
  EXPECT_EQ(sessions.ends.size(), sessions.by_token.size());
  // Looking up the listed tokens can't reveal a session missing from its user's list; comparing
  // this total with the table's size can.
  std::size_t listed = 0;
  for (const auto& [user, tokens] : sessions.by_user) {
    // A user whose last session ended must be gone from by_user, not left behind with an empty
    // list.
    EXPECT_FALSE(tokens.empty()) << user;
    EXPECT_LE(tokens.size(), sessions_per_user) << user;
    listed += tokens.size();
    for (std::string_view token : tokens) {
      const Session* found = sessions.by_token.find(token);
      // Stops this helper before the null pointer is read below; the calling test itself goes on.
      ASSERT_NE(found, nullptr) << user;
      EXPECT_EQ(found->user, user);
      // Compares addresses, not text: an equal string stored elsewhere would pass a comparison by
      // value, yet the view could dangle once that string is gone.
      EXPECT_EQ(sessions.by_token.key_of(token).data(), token.data()) << "the list views the table's own key";
    }
  }
  EXPECT_EQ(listed, sessions.by_token.size());
  sessions.by_token.for_each([](const std::string& token, const Session& session) {
    // Each session holds the position of its own entry in ends, so the entry must carry the same
    // end time and view the same key. Sessions opened in one second share an end time, so the time
    // alone wouldn't identify the entry.
    EXPECT_EQ(session.end_entry->first, session.ends_at);
    EXPECT_EQ(session.end_entry->second.data(), token.data());
  });
}

// Opens `count` sessions for `user` at `now`; their tokens, oldest first.
std::vector<std::string> open_sessions(SessionTable& sessions, std::string_view user, std::size_t count,
                                       std::int64_t now = t0) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < count; ++i) tokens.push_back(token_of(start_session(sessions, user, now)));
  return tokens;
}

TEST(SessionTableTest, TokenTextIsLowerHexHighNibbleFirstInOrder) {
  RandomBytes32 bytes{};
  // Byte i is 8i + 7, so the bytes run 7, 15, 23 and so on, all different, and a swap of two would
  // show. The first must keep its leading zero, as "07".
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  // 0xAB has two different letters as digits, so it shows both the case and the order of the
  // nibbles.
  bytes[31] = 0xAB;
  EXPECT_EQ(session_token_text(bytes), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ab");
  // Eight bytes are given and the other 24 are zero, hence the 48 zeros expected after the sixteen
  // digits.
  const std::string all_nibbles = session_token_text(RandomBytes32{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  EXPECT_EQ(all_nibbles, "0123456789abcdef" + std::string(48, '0'));
}

TEST(SessionTableTest, StartedSessionsResolveUntilTheirOwnLogout) {
  SessionTable sessions;
  const std::string first = start_session(sessions, "alice", t0);
  const std::string second = start_session(sessions, "alice", t0);
  const std::string first_token = token_of(first);
  const std::string second_token = token_of(second);
  // Rebuilding the whole cookie value from the token shows that token_of cut it at the right
  // place.
  EXPECT_EQ(first, session_cookie_value(first_token));
  EXPECT_NE(first_token, second_token);

  EXPECT_EQ(user_of(first_token, sessions), "alice");
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=" + first_token)), clearing_session_cookie);
  EXPECT_EQ(user_of(first_token, sessions), std::nullopt);
  EXPECT_EQ(user_of(second_token, sessions), "alice");

  // Ending an unknown, empty or missing session is no error and touches nothing.
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=" + first_token)), clearing_session_cookie);
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=")), clearing_session_cookie);
  EXPECT_EQ(end_session(sessions, {}), clearing_session_cookie);
  EXPECT_EQ(sessions.size(), 1u);
  expect_views_agree(sessions);

  end_session(sessions, cookie_header("orvex_session=" + second_token));
  // With the last session gone, all three views must be empty, including the user's entry in
  // by_user.
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(sessions.by_user.empty());
  EXPECT_TRUE(sessions.ends.empty());
}

TEST(SessionTableTest, OnlyTheExactTokenResolves) {
  SessionTable sessions;
  const std::string token = token_of(start_session(sessions, "bob", t0));
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses of a live token: other case, one character too many, one too few, nothing at all,
  // and the token in quotes, which are not stripped.
  const std::string misses[] = {
      upper == token ? token + "x" : upper,  // (all digits is astronomically unlikely)
      token + "0",
      token.substr(1),
      "",
      "\"" + token + "\"",
  };
  for (const std::string& miss : misses) {
    EXPECT_EQ(user_of(miss, sessions), std::nullopt) << miss;
  }
  // Neighbouring cookies and a space before the semicolon don't get in the way of the exact token.
  EXPECT_EQ(current_user(cookie_header("a=b; orvex_session=" + token + " ; c=d"), sessions, t0), "bob");
}

TEST(SessionTableTest, TokensAreSixtyFourLowerHexDigitsAndDistinct) {
  SessionTable sessions;
  std::set<std::string> seen;
  const std::string_view users[] = {"u0", "u1", "u2", "u3"};
  for (int i = 0; i < 200; ++i) {
    // 200 sessions over four users make 50 each, below the limit per user, so none is evicted and
    // the table must still hold all 200 at the end.
    const std::string token = token_of(start_session(sessions, users[i % 4], t0));
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(sessions.size(), 200u);
}

TEST(SessionTableTest, ASixtyFifthSessionEndsTheOldestOfThatUserOnly) {
  SessionTable sessions;
  const std::vector<std::string> bob = open_sessions(sessions, "bob", 3);
  std::vector<std::string> alice = open_sessions(sessions, "alice", sessions_per_user);
  for (const std::string& token : alice) EXPECT_EQ(user_of(token, sessions), "alice");
  // The literal 64 pins the value of sessions_per_user. The limit is reached here but not passed,
  // so every session still resolves.
  EXPECT_EQ(sessions.size(), 64u + 3u);

  // All in the same second: the order of opening decides, not the end time.
  const std::string sixty_fifth = token_of(start_session(sessions, "alice", t0));
  EXPECT_EQ(user_of(alice[0], sessions), std::nullopt);
  for (std::size_t i = 1; i < alice.size(); ++i) EXPECT_EQ(user_of(alice[i], sessions), "alice") << i;
  EXPECT_EQ(user_of(sixty_fifth, sessions), "alice");
  for (const std::string& token : bob) EXPECT_EQ(user_of(token, sessions), "bob");
  // One came and one went, so the total stays at 67.
  EXPECT_EQ(sessions.size(), 64u + 3u);
  expect_views_agree(sessions);

  // A logout makes room: the next one ends nothing, the one after that the
  // oldest left (the second opened).
  end_session(sessions, cookie_header("orvex_session=" + alice[10]));
  // The logout left alice 63 sessions and this one makes 64 again, so alice[1], now her oldest,
  // stays.
  const std::string refill = token_of(start_session(sessions, "alice", t0 + 1));
  EXPECT_EQ(user_of(alice[1], sessions), "alice");
  EXPECT_EQ(user_of(refill, sessions), "alice");
  // This would be the 65th, so alice[1] has to go and alice[2] becomes the oldest.
  start_session(sessions, "alice", t0 + 1);
  EXPECT_EQ(user_of(alice[1], sessions), std::nullopt);
  EXPECT_EQ(user_of(alice[2], sessions), "alice");
  EXPECT_EQ(sessions.by_user.at("alice").size(), sessions_per_user);
  expect_views_agree(sessions);
}

TEST(SessionTableTest, EndingAUsersSessionsEndsAllOfThemAndNoOneElses) {
  SessionTable sessions;
  const std::vector<std::string> alice = open_sessions(sessions, "alice", 5);
  const std::vector<std::string> bob = open_sessions(sessions, "bob", 2);
  EXPECT_EQ(end_user_sessions(sessions, "alice"), 5u);
  for (const std::string& token : alice) EXPECT_EQ(user_of(token, sessions), std::nullopt);
  for (const std::string& token : bob) EXPECT_EQ(user_of(token, sessions), "bob");
  EXPECT_FALSE(sessions.by_user.contains("alice"));
  // Nothing is left to end the second time; a user without sessions gives 0, as does one never
  // seen.
  EXPECT_EQ(end_user_sessions(sessions, "alice"), 0u);
  EXPECT_EQ(end_user_sessions(sessions, "nobody"), 0u);
  EXPECT_EQ(sessions.size(), 2u);
  expect_views_agree(sessions);
}

// A password change keeps the caller's own session, whichever of the
// user's sessions it is, and only that one.
TEST(SessionTableTest, EndingAUsersSessionsCanKeepOneOfThem) {
  // The first, a middle and the last of five sessions, so that keeping one works at either end of
  // the user's list too.
  for (std::size_t kept_index : {0u, 2u, 4u}) {
    SCOPED_TRACE(kept_index);
    SessionTable sessions;
    const std::vector<std::string> alice = open_sessions(sessions, "alice", 5);
    const std::vector<std::string> bob = open_sessions(sessions, "bob", 2);
    const std::string kept = alice[kept_index];
    // Four of the five end; the kept one is not counted.
    EXPECT_EQ(end_user_sessions(sessions, "alice", kept), 4u);
    for (const std::string& token : alice) {
      EXPECT_EQ(user_of(token, sessions), token == kept ? std::optional<std::string>("alice") : std::nullopt);
    }
    // Another user's token kept ends nothing of theirs and keeps none of alice's.
    EXPECT_EQ(end_user_sessions(sessions, "alice", bob[0]), 1u);
    EXPECT_EQ(user_of(kept, sessions), std::nullopt);
    for (const std::string& token : bob) EXPECT_EQ(user_of(token, sessions), "bob");
    EXPECT_EQ(sessions.size(), 2u);
    expect_views_agree(sessions);
  }
}

TEST(SessionTableTest, ASessionEndsThirtyDaysAfterItOpened) {
  SessionTable sessions;
  const std::string token = token_of(start_session(sessions, "alice", t0));
  // Offsets from the opening second. The end itself is already outside: the session holds at
  // lifetime - 1 and is over at lifetime.
  const std::pair<std::int64_t, bool> cases[] = {
      {0, true},
      {-3600, true},  // the clock was set back
      {session_lifetime_seconds - 1, true},
      {session_lifetime_seconds, false},
      {session_lifetime_seconds + 1, false},
      {std::int64_t{100} * session_lifetime_seconds, false},
  };
  for (auto [offset, signed_in] : cases) {
    // The lookup takes the table as const, so asking past the end removes nothing and one case
    // can't affect the next.
    EXPECT_EQ(user_of(token, sessions, t0 + offset), signed_in ? std::optional<std::string>("alice") : std::nullopt)
        << offset;
  }
  // A session opened at the end of time still ends no later than it.
  const std::string last = token_of(start_session(sessions, "bob", std::numeric_limits<std::int64_t>::max() - 5));
  // Adding the full lifetime to this start would overflow a signed 64-bit integer. The end must be
  // held at the largest value instead: still signed in five seconds before it, signed out on it.
  EXPECT_EQ(user_of(last, sessions, std::numeric_limits<std::int64_t>::max() - 5), "bob");
  EXPECT_EQ(user_of(last, sessions, std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(SessionTableTest, TheSweepForgetsEndedSessionsAndOnlyThose) {
  SessionTable sessions;
  const std::vector<std::string> early = open_sessions(sessions, "alice", 2, t0);
  const std::vector<std::string> mixed_early = open_sessions(sessions, "bob", 1, t0 + 5);
  const std::vector<std::string> mixed_late = open_sessions(sessions, "bob", 1, t0 + 20);
  const std::vector<std::string> late = open_sessions(sessions, "carol", 1, t0 + 20);

  // The end of the sessions opened at t0. Bob's first ends at end + 5, and his second and carol's
  // at end + 20.
  const std::int64_t end = t0 + session_lifetime_seconds;
  EXPECT_EQ(end_expired_sessions(sessions, end - 1), 0u);
  EXPECT_EQ(sessions.size(), 5u);
  // Bob's first session ends exactly at the second given, and is swept: the sweep and the lookup
  // agree that the end is exclusive.
  EXPECT_EQ(end_expired_sessions(sessions, end + 5), 3u);  // alice's two and bob's first
  EXPECT_EQ(end_expired_sessions(sessions, end + 5), 0u);
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(sessions.by_user.contains("alice"));
  EXPECT_EQ(sessions.by_user.at("bob").size(), 1u);
  for (const std::string& token : {early[0], early[1], mixed_early[0]}) {
    // Asks the table directly, because user_of would also give nothing for an ended session that
    // is still stored.
    EXPECT_FALSE(sessions.by_token.contains(token));
  }
  EXPECT_EQ(user_of(mixed_late[0], sessions, end + 5), "bob");
  EXPECT_EQ(user_of(late[0], sessions, end + 5), "carol");
  expect_views_agree(sessions);

  // A clock set back leaves sessions alone; one set far ahead ends them all.
  EXPECT_EQ(end_expired_sessions(sessions, t0 - 1000), 0u);
  EXPECT_EQ(end_expired_sessions(sessions, end + 20), 2u);
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(sessions.by_user.empty());
  EXPECT_TRUE(sessions.ends.empty());
}

TEST(SessionTableTest, TheSweepGivesBackTheRoomOfAnEmptiedTable) {
  SessionTable sessions;
  // 2,000 users with ten sessions each, so no one reaches the limit and nothing is evicted. i /
  // 1,000 runs from 0 to 19, which gives twenty seconds with 1,000 sessions in each.
  for (int i = 0; i < 20'000; ++i) start_session(sessions, std::to_string(i % 2'000), t0 + i / 1'000);
  const std::size_t peak_buckets = sessions.by_token.bucket_count();
  const std::size_t peak_user_buckets = sessions.by_user.bucket_count();
  const std::string kept = token_of(start_session(sessions, "ada", t0 + 100));

  // A backlog larger than one call may free goes in several, soonest end first.
  const std::int64_t later = t0 + session_lifetime_seconds + 50;
  // By now all 20,000 are over, the last at lifetime + 19, while ada's runs to lifetime + 100. The
  // call still frees only its fixed share.
  EXPECT_EQ(end_expired_sessions(sessions, later), sessions_swept_per_call);
  EXPECT_EQ(sessions.size(), 20'001u - sessions_swept_per_call);
  // The front entry belongs to the second numbered 1, so the share covers all of the first 1,000
  // but not all of the next.
  EXPECT_EQ(sessions.ends.begin()->first, t0 + session_lifetime_seconds + 1) << "the first second's 1,000 are gone";
  std::size_t ended = sessions_swept_per_call;
  while (std::size_t more = end_expired_sessions(sessions, later)) ended += more;
  EXPECT_EQ(ended, 20'000u);
  EXPECT_EQ(sessions.size(), 1u);
  // Erasing alone doesn't shrink a standard hash table, so the counts fall this far only if the
  // sweep gives buckets back.
  EXPECT_LT(sessions.by_token.bucket_count(), peak_buckets / 8);
  EXPECT_LT(sessions.by_user.bucket_count(), peak_user_buckets / 8);
  EXPECT_EQ(user_of(kept, sessions, t0 + session_lifetime_seconds + 50), "ada");
  // Shrinking must not move the keys, since the lists and ends still view them; the address checks
  // in here would show it.
  expect_views_agree(sessions);
}

}  // namespace
}  // namespace strov
