// Reading the session cookie from arbitrary Cookie headers: never a crash, and
// a token found always lies inside the first Cookie header's value.

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sessions/session_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input's first line is the first Cookie header, the rest a second one.
  const std::size_t cut = input.find('\n');
  const std::string_view first = input.substr(0, cut);
  boost::beast::http::fields headers;
  headers.insert("Cookie", first);
  if (cut != std::string_view::npos) headers.insert("cookie", input.substr(cut + 1));

  const std::optional<std::string_view> token = strov::read_session_cookie(headers);
  if (token) {
    const std::string_view value = headers.find("Cookie")->value();
    if (token->data() < value.data() || token->data() + token->size() > value.data() + value.size()) std::abort();
  }
  return 0;
}
