// The session cookie: how its value is found in a request's Cookie header,
// and the two Set-Cookie values the server sends.

#ifndef STROV_SESSIONS_SESSION_COOKIE_H_
#define STROV_SESSIONS_SESSION_COOKIE_H_

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace strov {

inline constexpr std::string_view session_cookie_name = "orvex_session";
inline constexpr std::string_view session_cookie_prefix = "orvex_session=";

// Appended to "orvex_session=<token>" when a session opens. Secure keeps the
// token off plain HTTP (browsers make an exception for localhost).
inline constexpr std::string_view session_cookie_attributes =
    "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax";

// Sent on every logout: tells the browser to drop the cookie.
inline constexpr std::string_view clearing_session_cookie =
    "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// The value of the session cookie, or none. Only the first Cookie header
// counts (names compared without regard to ASCII case); its value is split at
// every ";", each piece trimmed of Unicode white space, and the first piece
// that starts with exactly "orvex_session=" gives the rest of that piece,
// unchanged and possibly empty. The view points into `headers`.
std::optional<std::string_view> read_session_cookie(const boost::beast::http::fields& headers);

// "orvex_session=" + token + the attributes above.
std::string session_cookie_value(std::string_view token);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_COOKIE_H_
