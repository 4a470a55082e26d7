#include "origins/cors.h"

#include <algorithm>
#include <optional>

#include "text/ascii_text.h"

namespace strov {
namespace {

namespace http = boost::beast::http;

// What the request's one Origin field earns its page.
enum class Admitted { no, tokens_only, listed };
struct OriginAdmission {
  Admitted admitted = Admitted::no;
  std::string_view text;  // the field as sent
};

// A listed origin is echoed as sent: a browser compares the reply's value
// with its own spelling, which is the one it sent. parse_origin admits no
// byte that could break the header line. Under "*" every other origin, and
// "null" (a sandboxed page), is admitted for token calls only.
OriginAdmission admission_of(const RequestHead& head, const AllowedOrigins& allowed) {
  auto [first, last] = head.header.equal_range(http::field::origin);
  if (first == last || std::next(first) != last) return {};
  const std::string_view text = trim_ows(first->value());
  const std::optional<Origin> origin = parse_origin(text);
  if (origin && allowed.lists(*origin)) return {Admitted::listed, text};
  if (allowed.any_for_tokens && (origin || text == "null")) return {Admitted::tokens_only, text};
  return {};
}

}  // namespace

std::string cors_reply_fields(const RequestHead& head, const AllowedOrigins& allowed) {
  if (allowed.empty()) return {};
  std::string fields = "Vary: Origin\r\n";
  const OriginAdmission admission = admission_of(head, allowed);
  switch (admission.admitted) {
    case Admitted::listed:
      fields.append("Access-Control-Allow-Origin: ").append(admission.text).append("\r\n");
      fields.append(
          "Access-Control-Allow-Credentials: true\r\n"
          "Access-Control-Expose-Headers: ETag, Retry-After\r\n");
      break;
    case Admitted::tokens_only:
      // Never with Allow-Credentials: a browser then hands the page no
      // reply to a request it sent with the visitor's cookies.
      fields.append(
          "Access-Control-Allow-Origin: *\r\n"
          "Access-Control-Expose-Headers: ETag, Retry-After\r\n");
      break;
    case Admitted::no:
      break;
  }
  return fields;
}

Preflight judge_preflight(const RequestHead& head, const AllowedOrigins& allowed) {
  // With no origin listed there is no preflight to answer: an OPTIONS is
  // then a request to no route like any other.
  if (allowed.empty() || head.header.count(http::field::origin) == 0) return Preflight::not_a_preflight;
  return admission_of(head, allowed).admitted != Admitted::no ? Preflight::allowed : Preflight::refused;
}

std::string_view preflight_reply_fields() {
  return "Access-Control-Allow-Methods: GET, POST, PUT\r\n"
         "Access-Control-Allow-Headers: Authorization, Content-Type, If-Match, If-None-Match\r\n"
         "Access-Control-Max-Age: 600\r\n";
}

}  // namespace strov
