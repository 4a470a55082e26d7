// What a right reply is, as docs/api.md and docs/openapi.yaml describe it:
// each check gives the way a reply is wrong, or empty text when it is right.

#ifndef STROV_BENCH_SOAK_LOAD_CHECKS_H_
#define STROV_BENCH_SOAK_LOAD_CHECKS_H_

#include <string>
#include <string_view>

#include "bench/soak_load/http_wire.h"
#include "bench/soak_load/outcome.h"

namespace soak {

// The status, Content-Type application/json and exactly `body`.
std::string check_reply(const Reply& reply, int status, std::string_view body);

// A 200 world GET: exactly `document`, compared byte for byte.
std::string check_document(const Reply& reply, std::string_view document);

// The `name=value` of a fresh session cookie with all its documented
// attributes, from a 200 signup or login.
Outcome<std::string> session_cookie(const Reply& reply);

// logout's cookie-clearing Set-Cookie.
std::string check_cleared_cookie(const Reply& reply);

// {"user":<name>}, {"bytes":<n>,"ok":true}
std::string user_body(std::string_view name);
std::string saved_body(std::size_t bytes);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_CHECKS_H_
