/*
 * Runs read_session_cookie over hand-built headers and fixes the exact text of the opening and
 * clearing Set-Cookie values. The reader looks at the first Cookie header, splits it at ";", trims
 * the pieces and returns what follows the prefix in the first piece that starts with it.
 */
#include "sessions/session_cookie.h"

#include <gtest/gtest.h>

#include <vector>

namespace strov {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> cookie_of(const Headers& headers) {
  boost::beast::http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  // The reader returns a view, and `fields` is gone when this function returns, so the text is
  // copied into a string.
  std::optional<std::string_view> value = read_session_cookie(fields);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

TEST(SessionCookieTest, FindsTheValueByTheExactPrefixInTheFirstCookieHeader) {
  struct Case {
    Headers headers;
    std::optional<std::string> value;
  };
  // No value and an empty value are different answers: std::nullopt means that no piece had the
  // prefix, "" that one had it with nothing after it.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "orvex_session=abc"}}, "abc"},
      {{{"Cookie", "theme=dark; orvex_session=abc; lang=en"}}, "abc"},
      {{{"cookie", "orvex_session=abc"}}, "abc"},                     // header names ignore case
      {{{"COOKIE", "orvex_session=abc"}}, "abc"},
      {{{"Cookie", " \t orvex_session=abc \t "}}, "abc"},             // pieces are trimmed
      {{{"Cookie", "x=1;\vorvex_session=abc\f;"}}, "abc"},
      {{{"Cookie", "orvex_session =abc"}}, std::nullopt},             // no space before "="
      {{{"Cookie", "Orvex_Session=abc"}}, std::nullopt},              // cookie names keep their case
      {{{"Cookie", "xorvex_session=abc"}}, std::nullopt},
      {{{"Cookie", "orvex_session"}}, std::nullopt},
      {{{"Cookie", "orvex_session="}}, ""},                           // present but empty
      {{{"Cookie", "orvex_session=; orvex_session=abc"}}, ""},        // the left-most piece decides
      {{{"Cookie", "orvex_session=one; orvex_session=two"}}, "one"},
      {{{"Cookie", ";;orvex_session=abc"}}, "abc"},                   // empty pieces are just pieces
      {{{"Cookie", "orvex_session=\"abc\""}}, "\"abc\""},             // used as it stands
      {{{"Cookie", "orvex_session=a%20b c"}}, "a%20b c"},
      {{{"Cookie", "orvex_session=a,b=c"}}, "a,b=c"},                 // only ";" separates
      {{{"Cookie", "theme=dark"}, {"Cookie", "orvex_session=abc"}}, std::nullopt},  // first header only
      {{{"Cookie", "orvex_session=one"}, {"Cookie", "orvex_session=two"}}, "one"},
      {{{"Set-Cookie", "orvex_session=abc"}}, std::nullopt},
      {{{"X-Cookie", "orvex_session=abc"}, {"Cookie", "orvex_session=def"}}, "def"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the joined headers show which one failed.
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + " | ";
    EXPECT_EQ(cookie_of(c.headers), c.value) << shown;
  }
}

TEST(SessionCookieTest, SetCookieValuesHaveTheirExactForm) {
  const std::string token(64, 'f');
  const std::string opening = session_cookie_value(token);
  // Max-Age is thirty days in seconds: 30 * 24 * 60 * 60 = 2,592,000.
  EXPECT_EQ(opening, "orvex_session=" + token + "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  // 14 characters of prefix, 64 of token and 57 of attributes make 135.
  EXPECT_EQ(opening.size(), 135u);
  // Max-Age=0 makes the browser drop the cookie. Name and path must equal those of the opening
  // value, or it would be taken for another cookie.
  EXPECT_EQ(clearing_session_cookie, "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(clearing_session_cookie.size(), 57u);
}

}  // namespace
}  // namespace strov
