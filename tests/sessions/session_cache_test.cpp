#include "sessions/session_cache.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0{std::chrono::hours(1)};

TEST(SessionCacheTest, AConfirmationIsTrustedForLessThanASecondFromItsQuery) {
  SessionCache cache;
  EXPECT_FALSE(cached_user(cache, "tok", t0).known);
  // Sent at t0, back at t0 + 300 ms: trusted until t0 + 1 s, not from its arrival.
  remember_session(cache, "tok", "alice", t0 + 100s, t0, t0 + 300ms);
  const CachedAnswer fresh = cached_user(cache, "tok", t0 + 999ms);
  EXPECT_TRUE(fresh.known);
  EXPECT_EQ(fresh.user, "alice");
  EXPECT_FALSE(cached_user(cache, "tok", t0 + 1s).known);
  // A session that has ended is refused however fresh its confirmation.
  remember_session(cache, "short", "alice", t0 + 500ms, t0, t0);
  const CachedAnswer ended = cached_user(cache, "short", t0 + 500ms);
  EXPECT_TRUE(ended.known);
  EXPECT_EQ(ended.user, std::nullopt);
}

TEST(SessionCacheTest, AnEndHereOutranksEveryAnswerSentBeforeOrAfterIt) {
  SessionCache cache;
  remember_session(cache, "tok", "alice", t0 + 100s, t0, t0);
  end_cached_session(cache, "tok", t0 + 10ms);
  EXPECT_TRUE(cached_user(cache, "tok", t0 + 20ms).known);
  EXPECT_EQ(cached_user(cache, "tok", t0 + 20ms).user, std::nullopt);
  // A lookup that was in flight during the logout comes back: it changes nothing.
  remember_session(cache, "tok", "alice", t0 + 100s, t0 + 5ms, t0 + 30ms);
  EXPECT_EQ(cached_user(cache, "tok", t0 + 40ms).user, std::nullopt);
}

// Every cached session of the user but the kept one is refused at once, and
// stays refused when a lookup sent before the change comes back with it.
TEST(SessionCacheTest, EndingAUsersSessionsRefusesAllButTheKeptOneAndNoOneElses) {
  SessionCache cache;
  for (const char* token : {"a1", "a2", "a3"}) remember_session(cache, token, "alice", t0 + 100s, t0, t0);
  remember_session(cache, "b1", "bob", t0 + 100s, t0, t0);
  end_cached_user_sessions(cache, "alice", "a2", t0 + 10ms);
  for (const char* token : {"a1", "a3"}) {
    SCOPED_TRACE(token);
    EXPECT_TRUE(cached_user(cache, token, t0 + 20ms).known);
    EXPECT_EQ(cached_user(cache, token, t0 + 20ms).user, std::nullopt);
    remember_session(cache, token, "alice", t0 + 100s, t0 + 5ms, t0 + 30ms);
    EXPECT_EQ(cached_user(cache, token, t0 + 40ms).user, std::nullopt);
  }
  EXPECT_EQ(cached_user(cache, "a2", t0 + 20ms).user, "alice");
  EXPECT_EQ(cached_user(cache, "b1", t0 + 20ms).user, "bob");
  // Without a kept one, none is left.
  end_cached_user_sessions(cache, "alice", std::nullopt, t0 + 50ms);
  EXPECT_EQ(cached_user(cache, "a2", t0 + 60ms).user, std::nullopt);
  EXPECT_EQ(cached_user(cache, "b1", t0 + 60ms).user, "bob");
}

TEST(SessionCacheTest, OlderAnswersNeverReplaceNewerOnes) {
  SessionCache cache;
  remember_session(cache, "tok", "alice", t0 + 100s, t0 + 500ms, t0 + 600ms);
  // An answer from a query sent earlier arrives late: the newer confirmation stays.
  remember_session(cache, "tok", "alice", t0 + 100s, t0, t0 + 700ms);
  EXPECT_TRUE(cached_user(cache, "tok", t0 + 1200ms).known);
  // "No such session" from before the confirmation does not drop it; from after, it does.
  forget_session(cache, "tok", t0 + 100ms);
  EXPECT_TRUE(cached_user(cache, "tok", t0 + 1200ms).known);
  forget_session(cache, "tok", t0 + 800ms);
  EXPECT_FALSE(cached_user(cache, "tok", t0 + 1200ms).known);
  // An answer sent so long ago that an end since may be forgotten is not kept.
  remember_session(cache, "old", "bob", t0 + 100s, t0, t0 + ended_token_memory);
  EXPECT_FALSE(cached_user(cache, "old", t0 + ended_token_memory).known);
}

TEST(SessionCacheTest, TheSweepFreesWhatRanOutAndKeepsWhatWasConfirmedAgain) {
  SessionCache cache;
  remember_session(cache, "a", "alice", t0 + 100s, t0, t0);
  remember_session(cache, "b", "bob", t0 + 100s, t0, t0);
  remember_session(cache, "b", "bob", t0 + 100s, t0 + 800ms, t0 + 800ms);
  end_cached_session(cache, "c", t0);
  EXPECT_EQ(sweep_session_cache(cache, t0 + 1100ms), 1u);  // a; b was confirmed again
  EXPECT_FALSE(cache.by_token.contains("a"));
  EXPECT_TRUE(cache.by_token.contains("b"));
  EXPECT_EQ(sweep_session_cache(cache, t0 + 1900ms), 1u);  // b
  EXPECT_TRUE(cache.by_token.empty());
  EXPECT_TRUE(cache.ended.contains("c"));
  EXPECT_EQ(sweep_session_cache(cache, t0 + ended_token_memory), 1u);
  EXPECT_TRUE(cache.ended.empty());
  EXPECT_TRUE(cache.confirmations.empty());
  EXPECT_TRUE(cache.endings.empty());
}

TEST(SessionCacheTest, ALogoutsTokenIsRefusedWhileItsDeleteIsOutAndKeptOnlyIfItNamedASession) {
  struct Case {
    const char* what;
    bool cached;         // the cache held its session when the logout came
    bool named_session;  // what the delete's return says
    bool kept;
  };
  const Case cases[] = {
      {"a made-up token", false, false, false},
      {"a token whose row the delete removed", false, true, true},
      {"a token the cache held", true, true, true},
  };
  for (const Case& c : cases) {
    SessionCache cache;
    if (c.cached) remember_session(cache, "tok", "alice", t0 + 100s, t0, t0);
    EXPECT_EQ(begin_ending(cache, "tok"), c.cached) << c.what;
    // A lookup sent before the logout comes back meanwhile: it changes nothing.
    remember_session(cache, "tok", "alice", t0 + 100s, t0, t0 + 5ms);
    EXPECT_TRUE(cached_user(cache, "tok", t0 + 10ms).known) << c.what;
    EXPECT_EQ(cached_user(cache, "tok", t0 + 10ms).user, std::nullopt) << c.what;
    finish_ending(cache, "tok", c.named_session, t0 + 20ms);
    EXPECT_EQ(cache.ended.contains("tok"), c.kept) << c.what;
    EXPECT_EQ(cache.endings.size(), c.kept ? 1u : 0u) << c.what;
    sweep_session_cache(cache, t0 + 20ms + ended_token_memory);
    EXPECT_TRUE(cache.ended.empty()) << c.what;
    EXPECT_TRUE(cache.endings.empty()) << c.what;
  }
}

TEST(SessionCacheTest, ATokenStaysEndedWhileAnyOfItsDeletesIsOut) {
  SessionCache cache;
  begin_ending(cache, "tok");
  begin_ending(cache, "tok");
  finish_ending(cache, "tok", false, t0);
  EXPECT_EQ(cached_user(cache, "tok", t0).known, true);  // the other is still out
  finish_ending(cache, "tok", false, t0);
  EXPECT_FALSE(cache.ended.contains("tok"));

  // Kept, and logged out again: the sweep leaves it to the delete still out.
  end_cached_session(cache, "kept", t0);
  begin_ending(cache, "kept");
  sweep_session_cache(cache, t0 + ended_token_memory);
  EXPECT_TRUE(cached_user(cache, "kept", t0 + ended_token_memory).known);
  finish_ending(cache, "kept", false, t0 + ended_token_memory);
  EXPECT_TRUE(cache.ended.empty());
  EXPECT_TRUE(cache.endings.empty());
}

TEST(SessionCacheTest, TheSweepStopsAtItsLimit) {
  SessionCache cache;
  for (int i = 0; i < 10; ++i) remember_session(cache, std::to_string(i), "u", t0 + 100s, t0, t0);
  EXPECT_EQ(sweep_session_cache(cache, t0 + 2s, 4), 4u);
  EXPECT_EQ(cache.by_token.size(), 6u);
}

}  // namespace
}  // namespace strov
