// A reply as the HTTP layer writes it, and the pure pieces of writing it: the
// choice of framing and the status line with headers.

#ifndef STROV_HTTP_HTTP_RESPONSE_H_
#define STROV_HTTP_HTTP_RESPONSE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files/open_file.h"

namespace strov {

struct HeaderField {
  std::string name;
  std::string value;
};

struct Response {
  unsigned status = 200;
  // Empty: no Content-Type header. A constant, which outlives every reply.
  std::string_view content_type;
  std::optional<HeaderField> extra_header;  // written after Content-Type
  std::string body;
  // When set, the body instead: the file's bytes from its start, as many as
  // it held when opened, sent by the kernel without passing through memory
  // here.
  std::shared_ptr<const OpenFile> file;
  // When set (and no file), the body instead: `held_body`, bytes that stay
  // where another part received them (a query's result), kept alive by this
  // until the reply has been written, so they are never copied into `body`.
  std::shared_ptr<const void> body_owner;
  std::string_view held_body;

  // The bytes of a body in memory, `body` or `held_body`.
  std::string_view body_bytes() const { return body_owner ? held_body : std::string_view(body); }
  std::size_t body_size() const { return file ? static_cast<std::size_t>(file->size()) : body_bytes().size(); }
};

enum class Framing { content_length, chunked };

// What the reply says about the connection. Persistence is the default of
// HTTP/1.1 and must be stated to an HTTP/1.0 client that asked for it.
enum class ConnectionHeader { none, keep_alive, close };

// Content-Length, except chunked for an HTTP/1.1 body of at least 32 KiB. A
// "TE" request header (`te`, empty when absent) that prefers "chunked" or
// "identity" by its q-values gets that coding on HTTP/1.1.
Framing choose_framing(unsigned version, std::size_t body_size, std::string_view te);

// Status line and headers, ending with the empty line: Server, Date,
// Content-Type, the extra header, the request's `reply_fields` (complete
// "Name: value\r\n" lines, written as they are), Connection, then the
// framing header. `version` is 10 or 11, as in the request.
std::string format_response_head(const Response& response, unsigned version, Framing framing,
                                 ConnectionHeader connection, std::string_view date,
                                 std::string_view reply_fields = {});
// The same into `head`, whose memory is reused from reply to reply.
void format_response_head_into(std::string& head, const Response& response, unsigned version, Framing framing,
                               ConnectionHeader connection, std::string_view date,
                               std::string_view reply_fields = {});

// The chunk-size line that goes before a body sent as one chunk, and the
// last-chunk that ends it.
std::string chunk_size_line(std::size_t size);
inline constexpr std::string_view last_chunk = "\r\n0\r\n\r\n";

// 204 and 304: the head is the whole reply, with no body and no framing
// header, whatever the framing chosen.
bool has_no_content(unsigned status);

// The standard reason phrase, e.g. "Too Many Requests".
std::string_view reason_phrase(unsigned status);

}  // namespace strov

#endif  // STROV_HTTP_HTTP_RESPONSE_H_
