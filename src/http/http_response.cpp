/*
 * Decides how a reply's body is delimited and builds the text that goes in front of it. The
 * framing picked from the request's version, its TE value and the body size is passed on to the
 * head formatter, which writes the matching header. With chunked framing, the body then needs a
 * chunk-size line before it and the last-chunk after it. Nothing here does I/O or keeps state
 * between calls, so results depend on the arguments alone.
 */
#include "http/http_response.h"

#include <boost/beast/http/status.hpp>

#include "http/http_limits.h"
#include "text/ascii_text.h"

namespace strov {
namespace {

// The weight of a "q=" parameter in thousandths; 1000 when absent or unreadable.
int q_weight(std::string_view params) {
  while (!params.empty()) {
    std::size_t semicolon = params.find(';');
    std::string_view param = trim_ows(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    // Other parameters are skipped; the first "q=" found decides the weight.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view value = trim_ows(param.substr(2));
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return 1000;
    int weight = (value[0] - '0') * 1000;
    if (value.size() > 1 && value[1] == '.') {
      // Integer thousandths avoid floating point: "0.25" gives 2 * 100 + 5 * 10 = 250. Digits past
      // the third decimal are ignored, and "1.5" adds up to 1500, which the return caps at 1000.
      int scale = 100;
      for (std::size_t i = 2; i < value.size() && i < 5 && value[i] >= '0' && value[i] <= '9'; ++i) {
        weight += (value[i] - '0') * scale;
        scale /= 10;
      }
    }
    return weight > 1000 ? 1000 : weight;
  }
  return 1000;
}

}  // namespace

Framing choose_framing(unsigned version, std::size_t body_size, std::string_view te) {
  if (version < 11) return Framing::content_length;
  // -1 means the coding was not named, which must stay distinct from 0, a coding the client
  // refuses with "q=0".
  int chunked = -1;
  int identity = -1;
  while (!te.empty()) {
    std::size_t comma = te.find(',');
    std::string_view member = te.substr(0, comma);
    te = comma == std::string_view::npos ? std::string_view() : te.substr(comma + 1);
    std::size_t semicolon = member.find(';');
    std::string_view coding = trim_ows(member.substr(0, semicolon));
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : member.substr(semicolon + 1);
    if (iequals_ascii(coding, "chunked")) chunked = q_weight(params);
    if (iequals_ascii(coding, "identity")) identity = q_weight(params);
  }
  // A strictly higher weight wins whatever the body size: "chunked;q=0.5, identity;q=0.2" compares
  // 500 with 200 and goes out chunked. Equal weights, or neither coding named, fall through to the
  // size threshold.
  if (chunked > 0 && chunked > identity) return Framing::chunked;
  if (identity > 0 && identity > chunked) return Framing::content_length;
  // Chunked refused and identity unnamed: without this case a large body would still reach the
  // threshold below and go out chunked.
  if (chunked == 0 && identity < 0) return Framing::content_length;
  return body_size >= http_limits::chunked_reply_threshold ? Framing::chunked : Framing::content_length;
}

bool has_no_content(unsigned status) { return status == 204 || status == 304; }

std::string_view reason_phrase(unsigned status) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

std::string format_response_head(const Response& response, unsigned version, Framing framing,
                                 ConnectionHeader connection, std::string_view date, std::string_view reply_fields) {
  std::string head;
  format_response_head_into(head, response, version, framing, connection, date, reply_fields);
  return head;
}

void format_response_head_into(std::string& head, const Response& response, unsigned version, Framing framing,
                               ConnectionHeader connection, std::string_view date, std::string_view reply_fields) {
  // Clearing drops the previous reply's text, while the reserve covers the variable parts plus 160
  // bytes for the fixed ones, to limit regrowth during the appends.
  head.clear();
  head.reserve(160 + response.content_type.size() + reply_fields.size() +
               (response.extra_header ? response.extra_header->name.size() + response.extra_header->value.size() : 0));
  head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  head.append(std::to_string(response.status));
  head.push_back(' ');
  head.append(reason_phrase(response.status));
  head.append("\r\nServer: orvex-strov\r\nDate: ");
  head.append(date);
  head.append("\r\n");
  if (!response.content_type.empty()) {
    head.append("Content-Type: ");
    head.append(response.content_type);
    head.append("\r\n");
  }
  if (response.extra_header) {
    head.append(response.extra_header->name);
    head.append(": ");
    head.append(response.extra_header->value);
    head.append("\r\n");
  }
  head.append(reply_fields);
  if (connection == ConnectionHeader::keep_alive) head.append("Connection: keep-alive\r\n");
  if (connection == ConnectionHeader::close) head.append("Connection: close\r\n");
  if (has_no_content(response.status)) {
    // No framing at all: a Content-Length here would describe the
    // representation a 200 would have sent.
    head.append("\r\n");
  } else if (framing == Framing::chunked) {
    head.append("Transfer-Encoding: chunked\r\n\r\n");
  } else {
    head.append("Content-Length: ");
    // Taken from body_size(), so a file reply announces the file's size, not that of the unused
    // body string.
    head.append(std::to_string(response.body_size()));
    head.append("\r\n\r\n");
  }
}

std::string chunk_size_line(std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string line;
  // Digits come out lowest first, so each goes in at the front: 40000 becomes "9c40". Testing
  // after the step gives zero its one digit.
  do {
    line.insert(line.begin(), digits[size & 0xf]);
    size >>= 4;
  } while (size != 0);
  line.append("\r\n");
  return line;
}

}  // namespace strov
