/*
 * Finds the session token in a request's headers and builds the cookie text that carries it, both
 * using the same prefix.
 */
#include "sessions/session_cookie.h"

#include "text/ascii_text.h"
#include "text/unicode_text.h"

namespace strov {

std::optional<std::string_view> read_session_cookie(const boost::beast::http::fields& headers) {
  for (const auto& field : headers) {
    if (!iequals_ascii(field.name_string(), "Cookie")) continue;

    // Only this first Cookie header is read, whatever it holds.
    std::string_view rest = field.value();
    // With "a=1; orvex_session=x", the first pass skips "a=1" and the second trims the space and
    // returns "x".
    for (;;) {
      std::size_t end = rest.find(';');
      std::string_view piece = trim_white_space(rest.substr(0, end));
      if (piece.starts_with(session_cookie_prefix)) return piece.substr(session_cookie_prefix.size());
      if (end == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

// The token is appended unescaped, so it must not contain ";".
std::string session_cookie_value(std::string_view token) {
  std::string value;
  value.reserve(session_cookie_prefix.size() + token.size() + session_cookie_attributes.size());
  value.append(session_cookie_prefix);
  value.append(token);
  value.append(session_cookie_attributes);
  return value;
}

}  // namespace strov
