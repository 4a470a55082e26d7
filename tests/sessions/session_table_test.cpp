#include "sessions/session_table.h"

#include <gtest/gtest.h>

#include <set>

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
  return std::string(set_cookie.substr(session_cookie_prefix.size(), session_token_length));
}

TEST(SessionTableTest, TokenTextIsLowerHexHighNibbleFirstInOrder) {
  RandomBytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
  bytes[31] = 0xAB;
  EXPECT_EQ(session_token_text(bytes), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ab");
  const std::string all_nibbles = session_token_text(RandomBytes32{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  EXPECT_EQ(all_nibbles, "0123456789abcdef" + std::string(48, '0'));
}

TEST(SessionTableTest, StartedSessionsResolveUntilTheirOwnLogout) {
  SessionTable sessions;
  const std::string first = start_session(sessions, "alice");
  const std::string second = start_session(sessions, "alice");
  const std::string first_token = token_of(first);
  const std::string second_token = token_of(second);
  EXPECT_EQ(first, session_cookie_value(first_token));
  EXPECT_NE(first_token, second_token);

  EXPECT_EQ(current_user(cookie_header("orvex_session=" + first_token), sessions), "alice");
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=" + first_token)), clearing_session_cookie);
  EXPECT_EQ(current_user(cookie_header("orvex_session=" + first_token), sessions), std::nullopt);
  EXPECT_EQ(current_user(cookie_header("orvex_session=" + second_token), sessions), "alice");

  // Ending an unknown, empty or missing session is no error and touches nothing.
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=" + first_token)), clearing_session_cookie);
  EXPECT_EQ(end_session(sessions, cookie_header("orvex_session=")), clearing_session_cookie);
  EXPECT_EQ(end_session(sessions, {}), clearing_session_cookie);
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(SessionTableTest, OnlyTheExactTokenResolves) {
  SessionTable sessions;
  const std::string token = token_of(start_session(sessions, "bob"));
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string misses[] = {
      upper == token ? token + "x" : upper,  // (all digits is astronomically unlikely)
      token + "0",
      token.substr(1),
      "",
      "\"" + token + "\"",
  };
  for (const std::string& miss : misses) {
    EXPECT_EQ(current_user(cookie_header("orvex_session=" + miss), sessions), std::nullopt) << miss;
  }
  EXPECT_EQ(current_user(cookie_header("a=b; orvex_session=" + token + " ; c=d"), sessions), "bob");
}

TEST(SessionTableTest, TokensAreSixtyFourLowerHexDigitsAndDistinct) {
  SessionTable sessions;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = token_of(start_session(sessions, "u"));
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(sessions.size(), 200u);
}

}  // namespace
}  // namespace strov
