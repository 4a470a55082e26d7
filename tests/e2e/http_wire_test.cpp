// The HTTP layer as a client sees it on the wire: status lines, header order,
// framing, persistence, pipelining, and the requests the layer refuses itself.
// Everything is spoken over raw sockets so stray or missing bytes show up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "text/ascii_text.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

constexpr std::string_view kPingBody = R"({"ok":true})";
constexpr std::string_view kNoRouteBody = R"({"error":"no such route"})";
constexpr std::string_view kVersionBody = R"({"error":"This server only supports HTTP versions 1.0 and 1.1"})";

// Builds a request head with no body. Each line in extra_headers must bring its own CRLF, because
// the last append adds only the blank line that ends the head. A caller that wants a body appends
// it to the result and declares its length or coding in extra_headers.
std::string request(std::string_view method, std::string_view target,
                    std::string_view version = "HTTP/1.1", std::string_view extra_headers = "") {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append("Host: t\r\n").append(extra_headers).append("\r\n");
  return text;
}

// With default arguments this is 35 bytes: 24 for the request line, 9 for the Host line and 2 for
// the blank line. The body-skipping tests depend on that size.
std::string ping(std::string_view version = "HTTP/1.1", std::string_view extra_headers = "") {
  return request("GET", "/api/ping", version, extra_headers);
}

// An HTTP-date must name the current second (give or take a few) and be
// internally consistent: re-formatting the parsed time must give the same text,
// which catches a wrong weekday or a zero-padded field gone missing.
void expect_current_imf_fixdate(const std::string& date) {
  // The pattern fixes the width of each field, so a day written as "5" instead of "05" fails here,
  // before strptime, which would accept it. It is static so that the regex is compiled once, not
  // for each reply.
  static const std::regex kImfFixdate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  ASSERT_TRUE(std::regex_match(date, kImfFixdate)) << date;
  std::tm parsed{};
  ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
  // timegm reads the fields as UTC, where mktime would apply the local zone and shift the result.
  // It also normalizes impossible dates: 31 Feb 2025 becomes 3 Mar 2025, so the text formatted
  // again below differs from the original.
  std::time_t when = ::timegm(&parsed);
  std::tm normal{};
  ::gmtime_r(&when, &normal);
  char again[64];
  // gmtime_r derived the weekday from the time itself, so a date naming the wrong day comes out
  // different here even though strptime accepted it.
  std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &normal);
  EXPECT_EQ(date, again);
  // The five seconds cover the delay between the server writing the date and this check, as well
  // as a second boundary passing in between.
  EXPECT_LE(std::abs(std::difftime(when, std::time(nullptr))), 5.0) << date;
}

// Server, Date, Content-Type, the optional Connection, then the framing header
// (Content-Length, or Transfer-Encoding for a chunked reply): in this order and
// nothing else (no reply of this issue carries an extra header).
void expect_reply_headers_in_order(const HttpResponse& response) {
  // The expected framing header follows from what the reply carries. A reply with both
  // Transfer-Encoding and Content-Length has one name too many and fails the size check below.
  const bool chunked = response.header("Transfer-Encoding").has_value();
  std::vector<std::string> expected = {"Server", "Date", "Content-Type",
                                       chunked ? "Transfer-Encoding" : "Content-Length"};
  // Index 3 is the slot after Content-Type, so Connection goes in just before the framing header.
  if (response.header("Connection")) expected.insert(expected.begin() + 3, "Connection");
  std::vector<std::string> names = response.header_names();
  // The sizes must match before the loop, which indexes expected by positions in names. ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(names.size(), expected.size()) << testing::PrintToString(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(iequals_ascii(names[i], expected[i]))
        << "header " << i << " is " << names[i] << ", expected " << expected[i];
  }
  EXPECT_EQ(response.header("Server"), "orvex-strov");
  // A missing Date has already failed the name comparison, so the absent value only needs to be
  // skipped here.
  if (auto date = response.header("Date")) expect_current_imf_fixdate(*date);
}

// Fits only replies framed by length that carry their body. Chunked and HEAD replies are checked
// field by field in their own tests, because the Content-Length or body comparison here would fail
// for them.
void expect_json_reply(const HttpResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(response.chunked);
  expect_reply_headers_in_order(response);
}

// Compares the whole header value, ignoring case, and not the members of a list: "Close" matches
// "close", but "foo, close" does not. An absent header gives false, so a negative check also
// passes when the server sends no Connection header.
bool connection_header_is(const HttpResponse& response, std::string_view token) {
  auto value = response.header("Connection");
  return value && iequals_ascii(*value, token);
}

// A refusal by the HTTP layer itself: its status, Connection: close, then the close.
// The HTTP layer's own refusal: its status and fixed message as JSON, like
// every reply, and the connection closed after it.
void expect_refused_and_closed(RawConnection& connection, int status, std::string_view message) {
  // The reply must be read before the close is checked, since its bytes arrive first on the same
  // connection.
  HttpResponse response = connection.read_response();
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  // The message is pasted in without JSON escaping, so it must hold no quotes or backslashes.
  // "malformed request" gives {"error":"malformed request"}.
  EXPECT_EQ(response.body, R"({"error":")" + std::string(message) + R"("})");
  EXPECT_TRUE(connection_header_is(response, "close"));
  EXPECT_TRUE(connection.closed_by_peer(2s)) << "connection left open after a refused request";
}

// GoogleTest builds a new fixture object for each test, so each test has its own server, while the
// cases looped over inside one test share it. A case that upset the server would show up in the
// cases after it.
class HttpWire : public ::testing::Test {
 protected:
  RawConnection connect() { return RawConnection::connect(server_.port); }
  std::uint16_t port() const { return server_.port; }

 private:
  TestServer server_;
};

TEST_F(HttpWire, PingAnswersExactlyInBothVersions) {
  // The reply must repeat the version of the request, so an HTTP/1.0 client is not answered with
  // an HTTP/1.1 status line.
  for (std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    HttpResponse response = http_exchange(port(), ping(version));
    EXPECT_EQ(response.version, version);
    EXPECT_EQ(response.reason, "OK");
    expect_json_reply(response, 200, kPingBody);
  }
}

struct RouteCase {
  std::string_view method;
  std::string_view target;
  int status;
};

TEST_F(HttpWire, RoutesMatchMethodAndPathExactlyAfterTheQueryCut) {
  // The path ends at the first question mark, so "/api/ping?next=/api/nope?y" matches as
  // "/api/ping", while "/api/pin?g" is cut to "/api/pin" and misses. What is left is compared as
  // plain text: no case folding, slash merging, dot removal or percent-decoding (%70 is "p"), and
  // an absolute URL does not match. A known path with another method gives 404, not 405.
  const RouteCase cases[] = {
      {"GET", "/api/ping?x=1", 200},
      {"GET", "/api/ping?", 200},
      {"GET", "/api/ping?next=/api/nope?y", 200},
      {"GET", "/api/ping/", 404},
      {"GET", "/API/PING", 404},
      {"GET", "/api/pin", 404},
      {"GET", "/api/pingx", 404},
      {"GET", "/api/pin?g", 404},
      {"GET", "/api//ping", 404},
      {"GET", "/api/./ping", 404},
      {"GET", "/api/%70ing", 404},
      {"GET", "http://t/api/ping", 404},
      {"GET", "/nope", 404},
      {"get", "/api/ping", 404},
      {"BREW", "/api/ping", 404},
      {"POST", "/api/ping", 404},
      {"PUT", "/api/ping", 404},
      {"OPTIONS", "/api/ping", 404},
      {"DELETE", "/api/world", 404},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    HttpResponse response = http_exchange(port(), request(c.method, c.target));
    EXPECT_EQ(response.reason, c.status == 200 ? "OK" : "Not Found");
    expect_json_reply(response, c.status, c.status == 200 ? kPingBody : kNoRouteBody);
  }
}

TEST_F(HttpWire, HeadGetsHeadersOfTheReplyButNoBody) {
  RawConnection connection = connect();
  // If any body byte followed the HEAD reply, the GET reply would not parse.
  connection.send(request("HEAD", "/api/ping") + ping());
  // The reader must be told that this answers a HEAD. The head announces 25 bytes that do not
  // follow, and otherwise the reader would take them from the next reply.
  HttpResponse head = connection.read_response(/*head_request=*/true);
  // HEAD is not treated as GET: the route exists for GET only, so the reply is the 404 one.
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kNoRouteBody.size()));
  expect_reply_headers_in_order(head);
  expect_json_reply(connection.read_response(), 200, kPingBody);

  // The second check uses HTTP/1.0 without keep-alive, so the server closes after the reply and
  // anything sent after the head can be collected.
  RawConnection closing = connect();
  closing.send(request("HEAD", "/api/ping", "HTTP/1.0"));
  EXPECT_EQ(closing.read_response(/*head_request=*/true).status, 404);
  EXPECT_EQ(closing.read_available(2s), "") << "bytes after the head of a HEAD reply";
}

struct PersistenceCase {
  std::string_view version;
  std::string_view headers;
  std::optional<std::string_view> reply_connection;  // nullopt: not checked beyond consistency
  // Whether a second request on the same connection must be answered.
  bool stays_open;
};

TEST_F(HttpWire, ConnectionsPersistAsEachVersionDefines) {
  // The cases cover the defaults (1.1 stays open, 1.0 closes), header names and values in mixed
  // case, and "close" as one member of a list. An HTTP/1.0 client that asks for keep-alive must
  // see it confirmed in the reply, as it may not assume the connection stays open otherwise.
  const PersistenceCase cases[] = {
      {"HTTP/1.1", "", std::nullopt, true},
      {"HTTP/1.1", "Connection: close\r\n", "close", false},
      {"HTTP/1.1", "CONNECTION: close\r\n", "close", false},
      {"HTTP/1.1", "connection: Close\r\n", "close", false},
      {"HTTP/1.1", "Connection: foo, close\r\n", "close", false},
      {"HTTP/1.0", "", std::nullopt, false},
      {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "connection: Keep-Alive\r\n", "keep-alive", true},
  };
  for (const PersistenceCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " with [" + std::string(c.headers) + "]");
    RawConnection connection = connect();
    connection.send(ping(c.version, c.headers));
    HttpResponse response = connection.read_response();
    EXPECT_EQ(response.version, c.version);
    expect_json_reply(response, 200, kPingBody);
    if (c.reply_connection) {
      EXPECT_TRUE(connection_header_is(response, *c.reply_connection));
    } else {
      // With no fixed expectation the header may be absent, but it must not contradict what the
      // connection then does: no "close" on one that stays open, no "keep-alive" on one that
      // closes.
      EXPECT_FALSE(connection_header_is(response, c.stays_open ? "close" : "keep-alive"));
    }
    if (c.stays_open) {
      // A second full exchange proves the connection is usable, which the mere absence of a close
      // would not.
      connection.send(ping(c.version, c.headers));
      expect_json_reply(connection.read_response(), 200, kPingBody);
    } else {
      EXPECT_TRUE(connection.closed_by_peer(2s)) << "connection not closed after the reply";
    }
  }
}

struct TeCase {
  std::string_view version;
  std::string_view te;
  bool chunked;
};

TEST_F(HttpWire, TeHeaderChoosesTheReplyFraming) {
  // Chunked framing needs both HTTP/1.1 and a "chunked" member in TE, which may stand in a list
  // and under a lower-case header name.
  const TeCase cases[] = {
      {"HTTP/1.1", "TE: chunked\r\n", true},
      {"HTTP/1.1", "te: trailers, chunked\r\n", true},
      {"HTTP/1.1", "TE: identity\r\n", false},
      {"HTTP/1.1", "", false},  // short replies go with a length by default
      {"HTTP/1.0", "TE: chunked\r\n", false},  // HTTP/1.0 has no chunked coding
  };
  for (const TeCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " [" + std::string(c.te) + "]");
    RawConnection connection = connect();
    // The second reply parses only if the first one's framing was exact.
    const std::string keep_alive = c.version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
    // HTTP/1.0 needs keep-alive here, or the server would close after the first reply and the
    // second would not come. The second request asks for an unknown route, so its 404 cannot be
    // mistaken for the first reply.
    connection.send(ping(c.version, std::string(c.te) + keep_alive) + request("GET", "/nope", c.version, keep_alive));
    HttpResponse response = connection.read_response();
    EXPECT_EQ(response.status, 200);
    // The body is the same 11 bytes in both framings: chunk sizes and line ends must not show up
    // in it.
    EXPECT_EQ(response.body, kPingBody);
    EXPECT_EQ(response.chunked, c.chunked);
    EXPECT_EQ(response.header("Transfer-Encoding").has_value(), c.chunked);
    // A chunked reply must carry no Content-Length at all, hence the comparison with nullopt.
    EXPECT_EQ(response.header("Content-Length"),
              c.chunked ? std::nullopt : std::optional<std::string>(std::to_string(kPingBody.size())));
    expect_reply_headers_in_order(response);
    EXPECT_EQ(connection.read_response().status, 404);
  }
}

TEST_F(HttpWire, HalfClosedClientStillGetsEveryReply) {
  RawConnection connection = connect();
  connection.send(ping() + request("GET", "/nope") + ping());
  // The server may meet the end of input while replies are still owed. It must answer the three
  // requests already sent before it closes, and not take the half-close as the client having left.
  connection.shutdown_write();
  EXPECT_EQ(connection.read_response().status, 200);
  EXPECT_EQ(connection.read_response().status, 404);
  EXPECT_EQ(connection.read_response().status, 200);
  EXPECT_TRUE(connection.closed_by_peer(2s));
}

TEST_F(HttpWire, PipelinedRequestsAreAnsweredInOrder) {
  // An irregular mix of answers, HEAD included, so a reordering or a stray
  // body shows up as a wrong status at some position.
  struct Expected {
    int status;
    bool head;
  };
  std::string batch;
  std::vector<Expected> expected;
  for (int i = 0; i < 60; ++i) {
    // The HEAD test comes first because the conditions overlap: 3, 10 and 17 leave 3 when divided
    // by 7, and 3 and 10 would also satisfy the next branch. The sequence starts 404, 200, 200,
    // HEAD 404, 200, 404.
    if (i % 7 == 3) {
      batch += request("HEAD", "/api/ping");
      expected.push_back({404, true});
    } else if (i % 3 == 0 || i % 5 == 0) {
      batch += request("GET", "/nope/" + std::to_string(i));
      expected.push_back({404, false});
    } else {
      batch += request("GET", "/api/ping?n=" + std::to_string(i));
      expected.push_back({200, false});
    }
  }
  // The last request asks for the close, which makes 61 replies and lets the test check that
  // nothing follows them.
  batch += ping("HTTP/1.1", "Connection: close\r\n");
  expected.push_back({200, false});

  RawConnection connection = connect();
  connection.send(batch);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    // The expected kind decides how the reply is read. If the replies were out of order, a body
    // could be left unread or waited for in vain, and parsing would go wrong from there.
    HttpResponse response = connection.read_response(expected[i].head);
    // ASSERT stops at the first mismatch, since later positions would only repeat the same
    // failure.
    ASSERT_EQ(response.status, expected[i].status);
    if (!expected[i].head) {
      EXPECT_EQ(response.body, response.status == 200 ? kPingBody : kNoRouteBody);
    }
  }
  EXPECT_TRUE(connection.closed_by_peer(2s));
}

TEST_F(HttpWire, MalformedRequestsGet400AndTheConnectionCloses) {
  // The message tells which stage refused: the head could not be parsed, the body's length cannot
  // be known from its coding, or the chunked body itself is broken ("zz" is not a hexadecimal
  // size). The last case targets an unknown route yet must give 400, not 404. The entry with the
  // NUL needs the sv suffix, as a plain literal would end at that byte and send a truncated
  // request.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GARBAGE\r\n\r\n", "malformed request"},
      {" GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n", "malformed request"},
      {"GET /api/ping HTTP/1.1\r\nNo colon here\r\n\r\n", "malformed request"},
      {"GET /api/ping HTTP/1.1\r\nBad Name: x\r\n\r\n", "malformed request"},
      {"GET /api/ping HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n"sv, "malformed request"},
      {"GET /api/ping HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "malformed request"},
      {"GET /api/ping HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "malformed request"},
      {"POST /api/nope HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "body length unknown"},
      {"POST /api/nope HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed request body"},
  };
  for (const auto& [bytes, message] : cases) {
    // PrintToString escapes the line ends and the NUL, so the trace stays on one line.
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    RawConnection connection = connect();
    connection.send(bytes);
    expect_refused_and_closed(connection, 400, message);
  }
}

TEST_F(HttpWire, HeaderBlockIsCappedAt16KiB) {
  {
    SCOPED_TRACE("15,000-byte header block");
    // This header line is 15,010 bytes, and the whole head is 15,045 with the 35 of the plain
    // ping, below the 16,384 limit.
    std::string fill = "X-Fill: " + std::string(15000, 'a') + "\r\n";
    HttpResponse response = http_exchange(port(), ping("HTTP/1.1", fill));
    EXPECT_EQ(response.status, 200);
  }
  // The cap must hold for the block as a whole: one case is a single line of 17,010 bytes, the
  // other 400 short lines that add up to 21,490. A limit on line length alone would let the second
  // through.
  const std::string over_cap[] = {
      "X-Fill: " + std::string(17000, 'a') + "\r\n",
      [] {
        std::string many;
        for (int i = 0; i < 400; ++i) many += "X-Many-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
        return many;
      }(),
  };
  for (const std::string& headers : over_cap) {
    SCOPED_TRACE(std::to_string(headers.size()) + "-byte header block");
    RawConnection connection = connect();
    connection.send(ping("HTTP/1.1", headers));
    expect_refused_and_closed(connection, 400, "request head too large");
  }
}

TEST_F(HttpWire, ExpectOtherThan100ContinueGets417) {
  for (std::string_view method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    RawConnection connection = connect();
    // Without the Expect header the GET would give 200 and the POST 404, so the 417 shows that the
    // expectation is checked before the route decides the answer.
    connection.send(request(method, method == "GET" ? "/api/ping" : "/api/nope", "HTTP/1.1",
                            "Expect: something-else\r\n"));
    expect_refused_and_closed(connection, 417, "only 100-continue is expected");
  }
  // 100-continue itself is accepted (the value compares without regard to case);
  // GET /api/ping never reads a body, so no interim response comes first.
  for (std::string_view value : {"100-continue", "100-Continue"}) {
    SCOPED_TRACE(value);
    HttpResponse response =
        http_exchange(port(), ping("HTTP/1.1", "Expect: " + std::string(value) + "\r\n"));
    expect_json_reply(response, 200, kPingBody);
  }
}

TEST_F(HttpWire, OtherHttpVersionsGet505) {
  // The version must match exactly: even HTTP/1.2, with the same major number as the supported
  // ones, is refused.
  for (std::string_view version : {"HTTP/2.0", "HTTP/3.0", "HTTP/0.9", "HTTP/1.2"}) {
    SCOPED_TRACE(version);
    RawConnection connection = connect();
    connection.send(ping(version));
    HttpResponse response = connection.read_response();
    EXPECT_EQ(response.status, 505);
    EXPECT_EQ(response.reason, "HTTP Version Not Supported");
    EXPECT_EQ(response.body, kVersionBody);
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_TRUE(connection_header_is(response, "close"));
    EXPECT_TRUE(connection.closed_by_peer(2s));
  }
}

// With allowed origins set, the layer's refusals carry the CORS lines of
// every other reply, as far as the head was read to find its Origin: a page
// on a listed origin can then read why it was refused (a browser can well
// send a head past the cap: its cookies alone may be larger).
TEST(HttpWireCors, TheLayersOwnRefusalsCarryTheLinesOfEveryReply) {
  constexpr std::string_view kListed = "https://play.example.com";
  TestServer server({.extra_env = {"STROV_ALLOWED_ORIGINS=" + std::string(kListed)}});
  const std::string listed = "Origin: " + std::string(kListed) + "\r\n";
  std::string big_cookie = "Cookie: a=";
  big_cookie.append(17000, 'c').append("\r\n");
  std::string huge_cookie = "Cookie: a=";
  huge_cookie.append(40000, 'c').append("\r\n");
  struct Case {
    std::string what;
    std::string bytes;
    int status;
    std::string_view message;
    bool allowed;  // the reply names the origin; otherwise Vary alone
  };
  const Case cases[] = {
      {"a malformed field after the Origin", "GET /api/ping HTTP/1.1\r\nHost: t\r\n" + listed + "Bad Name: x\r\n\r\n",
       400, "malformed request", true},
      {"a 17 KB cookie after the Origin", ping("HTTP/1.1", listed + big_cookie), 400, "request head too large", true},
      {"a 40 KB cookie before the Origin, which is never read", ping("HTTP/1.1", huge_cookie + listed), 400,
       "request head too large", false},
      {"an unknown body length", request("POST", "/api/world", "HTTP/1.1", listed + "Transfer-Encoding: gzip\r\n"),
       400, "body length unknown", true},
      {"a malformed chunked body",
       request("POST", "/api/nope", "HTTP/1.1", listed + "Transfer-Encoding: chunked\r\n") + "zz\r\n", 400,
       "malformed request body", true},
      {"another expectation", ping("HTTP/1.1", listed + "Expect: something-else\r\n"), 417,
       "only 100-continue is expected", true},
      {"another HTTP version", ping("HTTP/2.0", listed), 505, "This server only supports HTTP versions 1.0 and 1.1", true},
      {"an unlisted origin", ping("HTTP/1.1", "Origin: https://elsewhere.example\r\nBad Name: x\r\n"), 400,
       "malformed request", false},
      {"two Origin fields", ping("HTTP/2.0", listed + listed), 505, "This server only supports HTTP versions 1.0 and 1.1", false},
      {"no head to read", "GARBAGE\r\n\r\n", 400, "malformed request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection = RawConnection::connect(server.port);
    connection.send(c.bytes);
    HttpResponse response = connection.read_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, R"({"error":")" + std::string(c.message) + R"("})");
    EXPECT_EQ(response.header("Vary"), "Origin");
    if (c.allowed) {
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), kListed);
      EXPECT_EQ(response.header("Access-Control-Allow-Credentials"), "true");
    } else {
      EXPECT_FALSE(response.header("Access-Control-Allow-Origin"));
    }
    EXPECT_TRUE(connection_header_is(response, "close"));
  }
}

// A body that no handler reads is skipped, never parsed as the next request:
// each one below carries the bytes of "GET /api/ping", which would answer 200.
TEST_F(HttpWire, SmallUnreadBodiesAreDiscarded) {
  const std::string smuggled = ping();
  // Ties the two literal lengths below to the real text: 35 in Content-Length and 23 in the chunk
  // size, which is hexadecimal for 35. If ping() changes, this fails first instead of the framing
  // going wrong.
  ASSERT_EQ(smuggled.size(), 35u);
  const std::string bodies[] = {
      // Content-Length, header name in lower case.
      request("POST", "/api/nope", "HTTP/1.1", "content-length: 35\r\n") + smuggled,
      // Chunked, with a chunk extension and a trailer.
      request("POST", "/api/nope", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nhello\r\n23\r\n" +
          smuggled + "\r\n0\r\nX-Trailer: t\r\n\r\n",
      // Near the discard bound, made of many request-looking bytes.
      [&] {
        // Stops at 1,714 copies, which is 59,990 bytes; one more would pass 60,000.
        std::string body;
        while (body.size() + smuggled.size() <= 60000) body += smuggled;
        return request("POST", "/api/nope", "HTTP/1.1",
                       "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
      }(),
  };
  for (const std::string& bytes : bodies) {
    SCOPED_TRACE(bytes.substr(0, bytes.find("\r\n\r\n")));
    RawConnection connection = connect();
    // Two requests follow the body, and the order of answers gives a leak away: the right sequence
    // is 404, 404, 200. If the body were parsed as a request, a 200 would come second, where the
    // 404 for "/nope" belongs.
    connection.send(bytes + request("GET", "/nope") + ping());
    HttpResponse first = connection.read_response();
    expect_json_reply(first, 404, kNoRouteBody);
    // A body this small is read past and the connection kept, unlike the larger one in
    // LargeUnreadBodyClosesTheConnectionAfterTheReply.
    EXPECT_FALSE(connection_header_is(first, "close"));
    expect_json_reply(connection.read_response(), 404, kNoRouteBody);
    expect_json_reply(connection.read_response(), 200, kPingBody);
  }
}

// When Content-Length and Transfer-Encoding disagree, refusing the request and
// answering it with a close are both sound; answering the bytes hidden behind
// either framing as a request of their own is not.
TEST_F(HttpWire, ConflictingFramingNeverLetsABodyPassAsARequest) {
  const std::string hidden = ping();
  // The chunked body "0\r\n\r\n" is empty and takes 5 bytes. In the first case Content-Length 5
  // ends at the same place, just before the hidden request. In the second, 40 is 5 plus 35 and
  // covers the hidden request, while the chunked reading ends before it. The header order is
  // swapped too, so neither the first nor the last header may simply win.
  const std::string cases[] = {
      request("POST", "/api/nope", "HTTP/1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
          "0\r\n\r\n" + hidden,
      request("POST", "/api/nope", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n") +
          "0\r\n\r\n" + hidden,
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, bytes.find("\r\n\r\n")));
    RawConnection connection = connect();
    connection.send(bytes);
    HttpResponse response = connection.read_response();
    EXPECT_TRUE(response.status == 400 || response.status == 404) << response.status;
    EXPECT_TRUE(connection_header_is(response, "close"));
    // The connection must end after one reply, so the 35 hidden bytes get no answer, whichever
    // header the server went by.
    EXPECT_EQ(connection.read_available(2s), "") << "a second reply followed";
  }
}

// On a fresh connection, and after a larger body was read on the same one,
// whose bytes must count for that body alone.
TEST_F(HttpWire, LargeUnreadBodyClosesTheConnectionAfterTheReply) {
  const std::string smuggled = ping();
  std::string body;
  while (body.size() < 100000) body += smuggled;
  const std::string cookie =
      session_cookie_of(api_call(port(), "POST", "/api/signup", credentials_body("reader", "pw12")));
  ASSERT_FALSE(cookie.empty());
  for (const bool after_a_read_body : {false, true}) {
    SCOPED_TRACE(after_a_read_body ? "after a larger body was read" : "the connection's first request");
    RawConnection connection = connect();
    if (after_a_read_body) {
      connection.send(api_request("PUT", "/api/world", "[\"" + std::string(300000, 'x') + "\"]", cookie));
      ASSERT_EQ(connection.read_response().status, 200);
    }
    // The server may close before all of it is sent; that is allowed here.
    connection.try_send(request("POST", "/api/nope", "HTTP/1.1",
                                "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
    HttpResponse response = connection.read_response();
    expect_json_reply(response, 404, kNoRouteBody);
    EXPECT_TRUE(connection_header_is(response, "close"));
    EXPECT_EQ(connection.read_available(2s), "") << "body bytes were answered as requests";
    EXPECT_TRUE(connection.closed_by_peer(1s));
  }
}

TEST_F(HttpWire, ExpectContinueOnARouteThatReadsNoBodyGetsTheReplyAndAClose) {
  RawConnection connection = connect();
  // The ten announced bytes are deliberately not sent. A server that tried to skip them before
  // replying or closing would wait for bytes that do not come.
  connection.send(request("POST", "/api/nope", "HTTP/1.1",
                          "Content-Length: 10\r\nExpect: 100-continue\r\n"));
  HttpResponse response = connection.read_response();  // a 100 here would be a fault
  expect_json_reply(response, 404, kNoRouteBody);
  // After a final answer instead of 100, the client may send the body or leave it out. The server
  // can't tell whether the next bytes are body or a new request, so it must close.
  EXPECT_TRUE(connection_header_is(response, "close"));
  EXPECT_TRUE(connection.closed_by_peer(2s)) << "server waits for a body it told the client not to send";
}

}  // namespace
}  // namespace strov::test
