// The HTTP layer's own refusals: requests it answers before any handler sees
// them, because they are not requests a handler could answer. Each case has
// one fixed message, sent as {"error": message} like every other reply, so
// a client's JSON parser never meets an empty or plain-text body. The
// statuses, and closing the connection after each, are as they always were.

#ifndef STROV_HTTP_REFUSALS_H_
#define STROV_HTTP_REFUSALS_H_

#include <string_view>

namespace strov {

struct Refusal {
  unsigned status;
  std::string_view message;
};

namespace refusals {

// The request line or a header field does not parse, or the head ends early.
inline constexpr Refusal malformed_request{400, "malformed request"};
// The head (request line and header fields) is larger than the layer takes.
inline constexpr Refusal head_too_large{400, "request head too large"};
// Transfer-Encoding is present and its last coding is not chunked, so the
// body's end cannot be found.
inline constexpr Refusal unknown_body_length{400, "body length unknown"};
// The chunked framing of a body does not parse.
inline constexpr Refusal malformed_body{400, "malformed request body"};
// An Expect other than 100-continue.
inline constexpr Refusal unsupported_expectation{417, "only 100-continue is expected"};
// A request line naming an HTTP version other than 1.0 or 1.1.
inline constexpr Refusal unsupported_version{505, "This server only supports HTTP versions 1.0 and 1.1"};

}  // namespace refusals

}  // namespace strov

#endif  // STROV_HTTP_REFUSALS_H_
