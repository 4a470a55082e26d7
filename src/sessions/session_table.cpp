#include "sessions/session_table.h"

#include "sessions/session_cookie.h"

namespace strov {

std::string session_token_text(const RandomBytes32& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    token.push_back(hex[byte >> 4]);
    token.push_back(hex[byte & 0xf]);
  }
  return token;
}

std::optional<std::string> current_user(const boost::beast::http::fields& headers, const SessionTable& sessions) {
  std::optional<std::string_view> token = read_session_cookie(headers);
  if (!token) return std::nullopt;
  auto found = sessions.find(*token);
  if (found == sessions.end()) return std::nullopt;
  return found->second;
}

std::string start_session(SessionTable& sessions, std::string_view user) {
  std::string token = session_token_text(random_bytes_32());
  std::string cookie = session_cookie_value(token);
  sessions.insert_or_assign(std::move(token), std::string(user));
  return cookie;
}

std::string_view end_session(SessionTable& sessions, const boost::beast::http::fields& headers) {
  if (std::optional<std::string_view> token = read_session_cookie(headers)) {
    auto found = sessions.find(*token);
    if (found != sessions.end()) sessions.erase(found);
  }
  return clearing_session_cookie;
}

}  // namespace strov
