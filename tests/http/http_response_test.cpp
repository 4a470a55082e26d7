/*
 * Checks how a reply's head, reason phrase and chunk size line are written, and how its framing is
 * chosen. Date and HTTP version are plain arguments, so whole heads can be compared byte for byte
 * without a server or a clock. Versions are written as two digits, 11 for HTTP/1.1 and 10 for
 * HTTP/1.0. One function chooses the framing and another writes it, so the head tests pass it in
 * by hand.
 */
#include "http/http_response.h"

#include <gtest/gtest.h>

#include "http/http_limits.h"

namespace strov {
namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(HttpResponseTest, HeadersComeInTheirFixedOrder) {
  // One response is changed from case to case, and what a step leaves alone carries over: the body
  // stays {}, which gives both Content-Length lines their 2.
  Response response;
  response.status = 200;
  response.content_type = "application/json";
  response.extra_header = HeaderField{"Set-Cookie", "a=b"};
  response.body = "{}";
  EXPECT_EQ(format_response_head(response, 11, Framing::content_length, ConnectionHeader::close, date),
            "HTTP/1.1 200 OK\r\n"
            "Server: orvex-strov\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json\r\n"
            "Set-Cookie: a=b\r\n"
            "Connection: close\r\n"
            "Content-Length: 2\r\n\r\n");

  response.status = 429;
  response.extra_header.reset();
  EXPECT_EQ(format_response_head(response, 10, Framing::content_length, ConnectionHeader::keep_alive, date),
            "HTTP/1.0 429 Too Many Requests\r\n"
            "Server: orvex-strov\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json\r\n"
            "Connection: keep-alive\r\n"
            "Content-Length: 2\r\n\r\n");

  // An empty content type drops its line, and ConnectionHeader::none drops the Connection line.
  // Chunked framing writes Transfer-Encoding in place of Content-Length.
  response.content_type = {};
  response.status = 505;
  EXPECT_EQ(format_response_head(response, 11, Framing::chunked, ConnectionHeader::none, date),
            "HTTP/1.1 505 HTTP Version Not Supported\r\n"
            "Server: orvex-strov\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");

  // 304 and 204 have no body and so no framing, whichever was chosen.
  response.status = 304;
  response.extra_header = HeaderField{"ETag", "\"x\""};
  // The body is still {} here, so the missing Content-Length comes from the status and not from an
  // empty body.
  for (Framing framing : {Framing::chunked, Framing::content_length}) {
    EXPECT_EQ(format_response_head(response, 11, framing, ConnectionHeader::none, date),
              "HTTP/1.1 304 Not Modified\r\n"
              "Server: orvex-strov\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "ETag: \"x\"\r\n\r\n");
  }
}

// A request's own reply lines go after the reply's headers and before the
// framing, on every status, the head-only ones included.
TEST(HttpResponseTest, RequestReplyFieldsGoBeforeConnectionAndFraming) {
  // Whole header lines, each with its own CRLF, because they go into the head as they stand.
  constexpr std::string_view fields = "Vary: Origin\r\nX-A: 1\r\n";
  Response response;
  response.status = 503;
  response.content_type = "application/json";
  response.extra_header = HeaderField{"Retry-After", "1"};
  response.body = "{}";
  EXPECT_EQ(format_response_head(response, 11, Framing::content_length, ConnectionHeader::close, date, fields),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Server: orvex-strov\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Type: application/json\r\n"
            "Retry-After: 1\r\n"
            "Vary: Origin\r\nX-A: 1\r\n"
            "Connection: close\r\n"
            "Content-Length: 2\r\n\r\n");

  Response no_content;
  no_content.status = 204;
  // A 204 loses only its framing: the Connection line stays, and the blank line follows it
  // directly.
  EXPECT_EQ(format_response_head(no_content, 10, Framing::chunked, ConnectionHeader::keep_alive, date, fields),
            "HTTP/1.0 204 No Content\r\n"
            "Server: orvex-strov\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Vary: Origin\r\nX-A: 1\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(HttpResponseTest, ReasonPhrasesAreTheStandardOnes) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {100, "Continue"},     {200, "OK"},        {400, "Bad Request"},         {401, "Unauthorized"},
      {404, "Not Found"},    {409, "Conflict"},  {417, "Expectation Failed"},  {429, "Too Many Requests"},
      {500, "Internal Server Error"},            {505, "HTTP Version Not Supported"},
  };
  for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpResponseTest, FramingIsChosenBySizeVersionAndTe) {
  const std::size_t big = http_limits::chunked_reply_threshold;
  struct Case {
    unsigned version;
    std::size_t size;
    std::string_view te;
    Framing expected;
  };
  // On HTTP/1.1 the higher q in TE wins whatever the size: chunked at 0.2 loses to identity at 0.9
  // even for a big body. A coding without a q counts as 1, so "chunked, identity" ties and the
  // size decides, giving 5 bytes a Content-Length. Names match in either case, and spaces around
  // them are skipped.
  const Case cases[] = {
      {11, big - 1, "", Framing::content_length},
      {11, big, "", Framing::chunked},
      {10, big, "", Framing::content_length},
      {10, 5, "chunked", Framing::content_length},  // HTTP/1.0 has no chunked coding
      {11, 5, "chunked", Framing::chunked},
      {11, 5, " Trailers , CHUNKED ; q=0.5", Framing::chunked},
      {11, big, "identity", Framing::content_length},
      {11, big, "chunked;q=0", Framing::content_length},
      {11, big, "chunked;q=0.2, identity;q=0.9", Framing::content_length},
      {11, 5, "chunked;q=1.0, identity;q=0.5", Framing::chunked},
      {11, big, "gzip, trailers", Framing::chunked},  // nothing we offer: the default
      {11, 5, "chunked, identity", Framing::content_length},  // a tie: the default
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_framing(c.version, c.size, c.te), c.expected)
        << "HTTP/" << c.version << " size " << c.size << " TE '" << c.te << "'";
  }
}

TEST(HttpResponseTest, ChunkSizeIsLowerCaseHex) {
  // Zero still needs its digit, since this line marks the end of a chunked body. 32768 is 8 *
  // 16^3, hence 8000; 4194303 is one less than 4 MiB and yields letters, which show the case.
  EXPECT_EQ(chunk_size_line(0), "0\r\n");
  EXPECT_EQ(chunk_size_line(32768), "8000\r\n");
  EXPECT_EQ(chunk_size_line(4194303), "3fffff\r\n");
}

}  // namespace
}  // namespace strov
