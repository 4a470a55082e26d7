// JSON API calls for end-to-end tests: one request on a fresh connection,
// with an optional body and session cookie, and the pieces of a reply that
// the account and session routes set.

#ifndef STROV_TESTS_SUPPORT_API_CLIENT_H_
#define STROV_TESTS_SUPPORT_API_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace strov::test {

// "<method> <target> HTTP/1.1" with Host, then `extra_headers` (each ending in
// CRLF), a Cookie header when `cookie` is set, and Content-Length when `body`
// is set.
std::string api_request(std::string_view method, std::string_view target,
                        std::optional<std::string_view> body = std::nullopt,
                        std::optional<std::string_view> cookie = std::nullopt,
                        std::string_view extra_headers = "");

HttpResponse api_call(std::uint16_t port, std::string_view method, std::string_view target,
                      std::optional<std::string_view> body = std::nullopt,
                      std::optional<std::string_view> cookie = std::nullopt);

// {"user":..,"pass":..} with both texts written as JSON strings.
std::string credentials_body(std::string_view user, std::string_view pass);

// The "name=value" part of the reply's Set-Cookie header, ready to send back
// in a Cookie header; empty when the reply has none.
std::string session_cookie_of(const HttpResponse& response);

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_API_CLIENT_H_
