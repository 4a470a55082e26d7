// The HTTP layer driven by a small test loop on its own thread, standing in
// for the main loop: the layer's handling of bodies, interim responses,
// framing and slow clients, seen from raw sockets.

#include "http/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "http/http_limits.h"
#include "support/http_client.h"
#include "support/loop_server.h"

namespace strov {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::RawConnection;

using test::text_response;

// Routes by path: /echo reads the body and sends it back, /ignore answers
// without reading it, /big?n=N answers N bytes, /drop lets the request go
// unanswered, /quit ends the loop.
bool handle(Request request) {
  std::string target(request.head().header.target());
  std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (path == "/quit") {
    respond(std::move(request), text_response("bye"));
    return false;
  }
  if (path == "/echo") {
    read_body_text(std::move(request), [](Request r, BodyText body) {
      respond(std::move(r), text_response((body.cut_at_limit ? "cut:" : "") + std::string(body.text())));
    });
  } else if (path == "/big") {
    std::size_t n = std::stoul(target.substr(target.find('=') + 1));
    respond(std::move(request), text_response(std::string(n, 'x')));
  } else if (path == "/drop") {
    Request dropped = std::move(request);
  } else {
    respond(std::move(request), text_response("ignored"));
  }
  return true;
}

class HttpServerTest : public ::testing::Test {
 protected:
  test::LoopServer server_{HttpServerSettings{}, handle};
  const std::uint16_t port_ = server_.port();
};

std::string post(std::string_view path, std::string_view headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(HttpServerTest, InterimContinueGoesOutOnlyWhenTheHandlerAsksForTheBody) {
  RawConnection reader = RawConnection::connect(port_);
  reader.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  HttpResponse interim = reader.read_response();
  EXPECT_EQ(interim.status, 100);
  reader.send("hello");
  HttpResponse answer = reader.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello");

  // A handler that never asks: the final reply comes first, and since the
  // client holds its body back, the connection cannot carry another request.
  RawConnection ignored = RawConnection::connect(port_);
  ignored.send("POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  HttpResponse refused = ignored.read_response();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "ignored");
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(ignored.closed_by_peer(3s));

  // HTTP/1.0 clients get no interim response.
  RawConnection old = RawConnection::connect(port_);
  old.send("POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  HttpResponse direct = old.read_response();
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, "hi");
}

TEST_F(HttpServerTest, BodyTextIsCutAtFourMebibytes) {
  const std::size_t cap = http_limits::body_bytes;
  struct Case {
    std::size_t sent;
    bool cut;  // the handler is told, and the connection closes after the reply
  };
  for (Case c : {Case{cap, false}, Case{cap + 10, true}}) {
    RawConnection client = RawConnection::connect(port_);
    client.send(post("/echo", "", std::string(c.sent, 'a')));
    HttpResponse answer = client.read_response(false, 20s);
    const std::string expected = (c.cut ? "cut:" : "") + std::string(cap, 'a');
    EXPECT_TRUE(answer.body == expected) << "sent " << c.sent << ", got " << answer.body.size() << " bytes";
    EXPECT_EQ(answer.header("Connection") == "close", c.cut) << "sent " << c.sent;
  }
}

// The body is read in pieces; whatever its size and framing, the text must be
// the bytes in their order, cut at the cap.
TEST_F(HttpServerTest, BodiesArriveWholeAcrossPieceBoundaries) {
  const std::size_t cap = http_limits::body_bytes;
  std::string pattern(cap + 300000, ' ');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  const auto chunked = [&](std::size_t size) {
    std::string request = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < size; at += 100000) {
      const std::size_t n = std::min<std::size_t>(100000, size - at);
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      request.append(line).append(pattern, at, n).append("\r\n");
    }
    return request + "0\r\n\r\n";
  };
  for (std::size_t size : {std::size_t{1}, std::size_t{262143}, std::size_t{262144}, std::size_t{262145},
                           std::size_t{1000000}, cap}) {
    for (bool use_chunks : {false, true}) {
      RawConnection client = RawConnection::connect(port_);
      client.send(use_chunks ? chunked(size) : post("/echo", "", pattern.substr(0, size)));
      HttpResponse answer = client.read_response(false, 20s);
      EXPECT_TRUE(answer.body == std::string_view(pattern).substr(0, size))
          << size << (use_chunks ? " chunked" : "") << ": got " << answer.body.size() << " bytes";
      // Even a chunked body that ends exactly at the cap leaves the connection usable.
      EXPECT_NE(answer.header("Connection"), "close") << size << (use_chunks ? " chunked" : "");
    }
  }
  RawConnection client = RawConnection::connect(port_);
  client.send(chunked(pattern.size()));
  HttpResponse answer = client.read_response(false, 20s);
  EXPECT_TRUE(answer.body == "cut:" + pattern.substr(0, cap)) << "got " << answer.body.size() << " bytes";
  EXPECT_EQ(answer.header("Connection"), "close");
}

TEST_F(HttpServerTest, BodyThatIsNotUtf8BecomesEmptyText) {
  const std::size_t cap = http_limits::body_bytes;
  // The cut at the cap splitting "é" counts as invalid too.
  const std::pair<std::string, std::string_view> cases[] = {
      {"\xff\xfe", ""}, {"ok \xc3", ""}, {std::string(cap - 1, 'a') + "\xc3\xa9", "cut:"}};
  for (const auto& [body, echoed] : cases) {
    RawConnection client = RawConnection::connect(port_);
    client.send(post("/echo", "", body));
    HttpResponse answer = client.read_response(false, 20s);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, echoed) << "body of " << body.size() << " bytes";
  }
  HttpResponse multibyte = test::http_exchange(port_, post("/echo", "", "h\xc3\xa9llo"));
  EXPECT_EQ(multibyte.body, "h\xc3\xa9llo");
}

TEST_F(HttpServerTest, TransportFailureKeepsWhatArrived) {
  RawConnection client = RawConnection::connect(port_);
  client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial");
  client.shutdown_write();
  HttpResponse answer = client.read_response();
  EXPECT_EQ(answer.body, "partial");
  EXPECT_EQ(answer.header("Connection"), "close");
}

TEST_F(HttpServerTest, ChunkedBodiesAreReadAndPipelinedRepliesKeepTheirOrder) {
  RawConnection client = RawConnection::connect(port_);
  client.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n" +
      post("/ignore", "", "unread but small") + "GET /big?n=3 HTTP/1.1\r\nHost: t\r\n\r\n" +
      post("/echo", "", "last"));
  EXPECT_EQ(client.read_response().body, "hello world");
  EXPECT_EQ(client.read_response().body, "ignored");
  EXPECT_EQ(client.read_response().body, "xxx");
  HttpResponse last = client.read_response();
  EXPECT_EQ(last.body, "last");
  EXPECT_FALSE(last.header("Connection"));
}

TEST_F(HttpServerTest, LargeUnreadBodyClosesTheConnectionAfterTheReply) {
  RawConnection client = RawConnection::connect(port_);
  client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'z'));
  HttpResponse answer = client.read_response();
  EXPECT_EQ(answer.body, "ignored");
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_peer(5s));
}

TEST_F(HttpServerTest, RequestLeftUnansweredGets500WithEmptyBody) {
  RawConnection client = RawConnection::connect(port_);
  client.send("GET /drop HTTP/1.1\r\nHost: t\r\n\r\nGET /big?n=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  HttpResponse dropped = client.read_response();
  EXPECT_EQ(dropped.status, 500);
  EXPECT_EQ(dropped.body, "");
  EXPECT_EQ(dropped.header("Content-Length"), "0");
  EXPECT_EQ(client.read_response().body, "x");  // the connection carries on
}

TEST_F(HttpServerTest, FramingFollowsVersionSizeAndTe) {
  const std::string big = std::to_string(http_limits::chunked_reply_threshold);
  const std::string small = std::to_string(http_limits::chunked_reply_threshold - 1);
  struct Case {
    std::string request;
    bool chunked;
  };
  const Case cases[] = {
      {"GET /big?n=" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"GET /big?n=" + small + " HTTP/1.1\r\nHost: t\r\n\r\n", false},
      {"GET /big?n=" + big + " HTTP/1.0\r\n\r\n", false},
      {"GET /big?n=" + big + " HTTP/1.1\r\nHost: t\r\nTE: identity\r\n\r\n", false},
      {"GET /big?n=" + big + " HTTP/1.1\r\nHost: t\r\nTE: chunked;q=0\r\n\r\n", false},
      {"GET /big?n=3 HTTP/1.1\r\nHost: t\r\nTE: trailers, chunked\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    HttpResponse answer = test::http_exchange(port_, c.request);
    EXPECT_EQ(answer.chunked, c.chunked) << c.request;
    EXPECT_EQ(answer.header("Content-Length").has_value(), !c.chunked) << c.request;
    EXPECT_EQ(answer.body, std::string(answer.body.size(), 'x'));
    EXPECT_EQ(answer.header_names().back(), c.chunked ? "Transfer-Encoding" : "Content-Length");
  }
  HttpResponse head = test::http_exchange(port_, "HEAD /big?n=" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.body, "");
}

// The main loop never waits on a client: a stalled upload and a client that
// will not read its reply leave a ping on another connection unaffected.
TEST_F(HttpServerTest, StalledClientsDelayNobodyElse) {
  RawConnection uploader = RawConnection::connect(port_);
  uploader.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'u'));
  RawConnection non_reader = RawConnection::connect(port_);
  non_reader.set_receive_buffer(4096);
  non_reader.send("GET /big?n=" + std::to_string(8 * 1024 * 1024) + " HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // let both stall

  auto slowest = 0ms;
  for (int i = 0; i < 10; ++i) {
    auto start = std::chrono::steady_clock::now();
    HttpResponse answer = test::http_exchange(port_, "GET /big?n=2 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(answer.body, "xx");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
  }
  RecordProperty("slowest_ping_ms", static_cast<int>(slowest.count()));
  EXPECT_LT(slowest, 2s);  // only catches a hang: the figure itself is reported

  uploader.send(std::string(990, 'u'));
  EXPECT_EQ(uploader.read_response().body, std::string(1000, 'u'));
}

}  // namespace
}  // namespace strov

namespace strov {
namespace {

// The listener takes the first address of the list that binds, and reports
// the last failure when none does. 192.0.2.1 (a documentation address) is on
// no interface here, so binding it fails without any traffic.
TEST(HttpServerListenTest, FirstBindableAddressWins) {
  const boost::asio::ip::tcp::endpoint unbindable{boost::asio::ip::make_address("192.0.2.1"), 0};
  const boost::asio::ip::tcp::endpoint loopback{boost::asio::ip::make_address("127.0.0.1"), 0};

  HttpServer server;
  std::optional<std::string> error = server.listen({unbindable, loopback});
  ASSERT_FALSE(error) << *error;
  EXPECT_EQ(server.local_endpoint().address(), loopback.address());

  HttpServer refused;
  error = refused.listen({unbindable, unbindable});
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Cannot assign requested address (os error 99)");
}

}  // namespace
}  // namespace strov
