/*
 * Checks which token a request's headers yield and which carrier it is credited to. Each case is a
 * list of headers that token_of turns into Beast fields and hands to read_session_token, and the
 * result is compared as a Found. A session cookie wins and is reported whatever its value, while a
 * bearer token counts only in the exact form that has_token_form is tested for at the end.
 */
#include "sessions/session_token.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace strov {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Found {
  // A copy of its own, so the result can be compared after the fields built in token_of are gone.
  std::string text;
  TokenCarrier carried_by;
  bool operator==(const Found&) const = default;
};

// Lets a failed comparison print the carrier and the text, which keeps an empty cookie token apart
// from no token.
std::ostream& operator<<(std::ostream& out, const Found& found) {
  return out << (found.carried_by == TokenCarrier::cookie ? "cookie " : "bearer ") << found.text;
}

std::optional<Found> token_of(const Headers& headers) {
  boost::beast::http::fields fields;
  // insert keeps repeated names as separate fields in the order given, where set would replace the
  // earlier one. The cases with two Authorization or two Cookie fields depend on that.
  for (const auto& [name, value] : headers) fields.insert(name, value);
  std::optional<SessionToken> token = read_session_token(fields);
  if (!token) return std::nullopt;
  return Found{std::string(token->text), token->carried_by};
}

TEST(SessionTokenTest, ReadsTheCookieFirstAndOnlyAWellFormedBearerToken) {
  const std::string token(64, 'a');
  // Well formed but different from token, so a result shows which of two headers was read.
  const std::string other = std::string(63, '0') + "9";
  const Found by_cookie{token, TokenCarrier::cookie};
  const Found by_bearer{token, TokenCarrier::bearer};
  std::string upper = token;
  // A single capital in the middle is enough to spoil the form.
  upper[10] = 'A';
  struct Case {
    Headers headers;
    std::optional<Found> found;
  };
  // An empty or malformed session cookie still shuts out the bearer token. In the last case the
  // session cookie sits in a second Cookie field, where it isn't looked for, so the bearer token
  // counts.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Cookie", "orvex_session=" + token}}, by_cookie},
      {{{"Authorization", "Bearer " + token}}, by_bearer},
      {{{"authorization", "bearer " + token}}, by_bearer},                    // names and scheme ignore case
      {{{"Authorization", "BEARER " + token}}, by_bearer},
      {{{"Authorization", " Bearer    " + token + " \t"}}, by_bearer},        // spaces around and between
      {{{"Authorization", "Bearer\t" + token}}, std::nullopt},                // the separator is a space
      {{{"Authorization", "Bearer" + token}}, std::nullopt},
      {{{"Authorization", "Bearer " + upper}}, std::nullopt},                 // lower-case hex only
      {{{"Authorization", "Bearer " + token.substr(1)}}, std::nullopt},       // 63 digits
      {{{"Authorization", "Bearer " + token + "0"}}, std::nullopt},           // 65 digits
      {{{"Authorization", "Bearer " + token + " x"}}, std::nullopt},
      {{{"Authorization", "Bearer " + std::string(62, 'a') + "xy"}}, std::nullopt},
      {{{"Authorization", "Basic " + token}}, std::nullopt},                  // another scheme
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", ""}}, std::nullopt},
      {{{"Authorization", "Bearer " + token}, {"Authorization", "Bearer " + other}}, by_bearer},  // first field
      {{{"Authorization", "Basic x"}, {"Authorization", "Bearer " + token}}, std::nullopt},
      {{{"X-Authorization", "Bearer " + token}}, std::nullopt},
      // A session cookie decides, whatever the Authorization field says.
      {{{"Cookie", "orvex_session=" + token}, {"Authorization", "Bearer " + other}}, by_cookie},
      {{{"Authorization", "Bearer " + other}, {"Cookie", "orvex_session=" + token}}, by_cookie},
      {{{"Cookie", "orvex_session="}, {"Authorization", "Bearer " + token}}, Found{"", TokenCarrier::cookie}},
      {{{"Cookie", "orvex_session=nonsense"}, {"Authorization", "Bearer " + token}},
       Found{"nonsense", TokenCarrier::cookie}},
      // Other cookies are no session cookie: the bearer token counts.
      {{{"Cookie", "theme=dark"}, {"Authorization", "Bearer " + token}}, by_bearer},
      {{{"Cookie", "theme=dark"}, {"Cookie", "orvex_session=" + other}, {"Authorization", "Bearer " + token}},
       by_bearer},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The cases have no names, so a failure shows their headers instead.
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + " | ";
    EXPECT_EQ(token_of(c.headers), c.found) << shown;
  }
}

TEST(SessionTokenTest, TokenFormIsSixtyFourLowerCaseHexDigits) {
  // All sixteen digits, four times over, make 64.
  EXPECT_TRUE(has_token_form("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Empty, 63 digits, a final g just past the hex range, capitals, and 65 digits.
  for (std::string_view text : {"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde",
                                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",
                                "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
                                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
    EXPECT_FALSE(has_token_form(text)) << text;
  }
}

}  // namespace
}  // namespace strov
