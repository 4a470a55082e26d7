/*
 * Walks the raw bytes one CRLF-ended line at a time and returns views into `bytes`, which must
 * outlive them.
 */
#include "http/raw_head.h"

#include "text/ascii_text.h"

namespace strov {

std::vector<std::string_view> origin_fields_in(std::string_view bytes, bool from_request_line) {
  std::vector<std::string_view> origins;
  std::size_t line_start = from_request_line ? bytes.find("\r\n") : 0;  // past the request line
  // Without this check, npos + 2 would wrap to 1 and the scan would start inside the request line.
  if (line_start != std::string_view::npos && from_request_line) line_start += 2;
  while (line_start != std::string_view::npos) {
    const std::size_t line_end = bytes.find("\r\n", line_start);
    if (line_end == std::string_view::npos) break;  // cut short: not read
    const std::string_view line = bytes.substr(line_start, line_end - line_start);
    if (line.empty()) break;  // the end of the head
    const std::size_t colon = line.find(':');
    // The name must touch the colon: "Origin : x" is not matched.
    if (colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t' &&
        iequals_ascii(line.substr(0, colon), "origin")) {
      origins.push_back(trim_ows(line.substr(colon + 1)));
    }
    line_start = line_end + 2;
  }
  return origins;
}

}  // namespace strov
