// HTTP-date formatting for the "Date" response header.

#ifndef STROV_HTTP_HTTP_DATE_H_
#define STROV_HTTP_HTTP_DATE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace strov {

// Formats `unix_seconds` as an RFC 9110 IMF-fixdate, e.g.
// "Sun, 06 Nov 1994 08:49:37 GMT". The result is always 29 bytes: instants
// outside years 0000 to 9999 are clamped to the nearest representable one.
// Uses fixed English names, so the process locale never changes the output.
std::string format_http_date(std::int64_t unix_seconds);

// The Date header value for the current wall-clock second. Reformats at most
// once per second per thread. The view stays valid until the next call on
// the same thread.
std::string_view current_http_date();

}  // namespace strov

#endif  // STROV_HTTP_HTTP_DATE_H_
