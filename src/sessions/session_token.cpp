/*
 * Finds the session token in a request's headers, trying the cookie first and the Authorization
 * field only when there is no cookie. The returned text is a view, so the headers must outlive it.
 */
#include "sessions/session_token.h"

#include "sessions/session_cookie.h"
#include "text/ascii_text.h"

namespace strov {
namespace {

std::optional<std::string_view> bearer_token(const boost::beast::http::fields& headers) {
  auto field = headers.find(boost::beast::http::field::authorization);
  if (field == headers.end()) return std::nullopt;
  std::string_view value = trim_ows(field->value());
  constexpr std::string_view scheme = "Bearer";
  // A value no longer than the scheme is refused here, so front() below has a character to read.
  if (value.size() <= scheme.size() || !iequals_ascii(value.substr(0, scheme.size()), scheme)) return std::nullopt;
  value.remove_prefix(scheme.size());
  // Without this check "Bearer" run together with a token would pass.
  if (value.front() != ' ') return std::nullopt;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!has_token_form(value)) return std::nullopt;
  return value;
}

}  // namespace

bool has_token_form(std::string_view text) {
  // With the length fixed, an empty text is refused before the loop, which would accept it.
  if (text.size() != session_token_length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<SessionToken> read_session_token(const boost::beast::http::fields& headers) {
  if (std::optional<std::string_view> cookie = read_session_cookie(headers)) {
    return SessionToken{*cookie, TokenCarrier::cookie};
  }
  if (std::optional<std::string_view> bearer = bearer_token(headers)) return SessionToken{*bearer, TokenCarrier::bearer};
  return std::nullopt;
}

}  // namespace strov
