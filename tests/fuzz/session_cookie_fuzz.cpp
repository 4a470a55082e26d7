// Reading the session cookie and the session token from arbitrary Cookie and
// Authorization headers: never a crash, a token found always lies inside the
// header it was read from, the cookie always wins, and a bearer token always
// has the form of one the server hands out.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sessions/session_cookie.h"
#include "sessions/session_token.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input's first line is the first Cookie header, the rest a second one
  // and an Authorization field.
  const std::size_t cut = input.find('\n');
  const std::string_view first = input.substr(0, cut);
  boost::beast::http::fields headers;
  headers.insert("Cookie", first);
  if (cut != std::string_view::npos) {
    headers.insert("cookie", input.substr(cut + 1));
    headers.insert("Authorization", input.substr(cut + 1));
  }

  const std::optional<std::string_view> cookie = strov::read_session_cookie(headers);
  if (cookie && !inside(*cookie, headers.find("Cookie")->value())) std::abort();

  const std::optional<strov::SessionToken> token = strov::read_session_token(headers);
  if (cookie) {
    if (!token || token->carried_by != strov::TokenCarrier::cookie || token->text.data() != cookie->data()) std::abort();
  } else if (token) {
    if (token->carried_by != strov::TokenCarrier::bearer || !strov::has_token_form(token->text)) std::abort();
    if (!inside(token->text, headers.find("Authorization")->value())) std::abort();
  }
  return 0;
}
