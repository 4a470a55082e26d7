#include "origins/cors.h"

#include <algorithm>
#include <optional>

#include "text/ascii_text.h"

namespace strov {
namespace {

namespace http = boost::beast::http;

// The request's one Origin field as sent, when it names an allowed origin.
// It is echoed as sent: a browser compares the reply's value with its own
// spelling, which is the one it sent. parse_origin admits no byte that could
// break the header line.
std::optional<std::string_view> allowed_origin_of(const RequestHead& head, const AllowedOrigins& allowed) {
  auto [first, last] = head.header.equal_range(http::field::origin);
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view text = trim_ows(first->value());
  const std::optional<Origin> origin = parse_origin(text);
  if (!origin || std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) return std::nullopt;
  return text;
}

}  // namespace

std::string cors_reply_fields(const RequestHead& head, const AllowedOrigins& allowed) {
  if (allowed.empty()) return {};
  std::string fields = "Vary: Origin\r\n";
  if (const std::optional<std::string_view> origin = allowed_origin_of(head, allowed)) {
    fields.append("Access-Control-Allow-Origin: ").append(*origin).append("\r\n");
    fields.append(
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Expose-Headers: ETag, Retry-After\r\n");
  }
  return fields;
}

Preflight judge_preflight(const RequestHead& head, const AllowedOrigins& allowed) {
  // With no origin listed there is no preflight to answer: an OPTIONS is
  // then a request to no route like any other.
  if (allowed.empty() || head.header.count(http::field::origin) == 0) return Preflight::not_a_preflight;
  return allowed_origin_of(head, allowed) ? Preflight::allowed : Preflight::refused;
}

std::string_view preflight_reply_fields() {
  return "Access-Control-Allow-Methods: GET, POST, PUT\r\n"
         "Access-Control-Allow-Headers: Content-Type, If-Match, If-None-Match\r\n"
         "Access-Control-Max-Age: 600\r\n";
}

}  // namespace strov
