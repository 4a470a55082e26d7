// Where a request carries its session token: the session cookie, or an
// "Authorization: Bearer <token>" field for clients that keep the token
// themselves (games on another site, native clients). The one reader every
// route, both storages and the browser rules use, so that they never
// disagree about which token, or which carrier, a request has.
//
// The rule, simple on purpose:
//   - a request whose first Cookie header holds an orvex_session piece is a
//     cookie request, answered as that cookie says, whatever else it sends
//     (an Authorization field beside it is ignored). The browser rules then
//     judge it as a cookie request, which is the stricter judgement: a page
//     cannot make a cookie request pass as a token one by adding a header.
//   - otherwise the first Authorization field counts when it is exactly the
//     scheme "Bearer" (ASCII case ignored), one or more spaces and 64
//     lower-case hex digits, with optional white space around. Any other
//     Authorization value (another scheme, a short or upper-case token)
//     carries no token: the request is simply not signed in, as with a
//     cookie that names no session.
// Pure; any thread.

#ifndef STROV_SESSIONS_SESSION_TOKEN_H_
#define STROV_SESSIONS_SESSION_TOKEN_H_

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace strov {

// Tokens the server hands out: 32 random bytes in lower-case hex.
inline constexpr std::size_t session_token_length = 64;

enum class TokenCarrier { cookie, bearer };

struct SessionToken {
  std::string_view text;  // points into the request's headers
  TokenCarrier carried_by;
};

// How a signup or login hands its new session's token to the client: in the
// session cookie (Set-Cookie), or in the reply's body, for a client that
// asked with "token": true and keeps the token itself (then no Set-Cookie).
enum class SessionDelivery { cookie, body };

// Whether `text` has the form of a token the server hands out.
bool has_token_form(std::string_view text);

// The request's session token by the rule above, or none. A cookie's value
// is returned as sent (possibly empty, or not of the token form); a bearer
// token always has the token form.
std::optional<SessionToken> read_session_token(const boost::beast::http::fields& headers);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_TOKEN_H_
