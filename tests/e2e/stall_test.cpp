// The server never waits on one client: stalled uploads, a client that never
// reads its replies, clients that vanish mid-request, and connections that
// never finish their header block must not hold up anyone else.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kPingBody = R"({"ok":true})";

std::string post_head(std::size_t content_length) {
  return "POST /api/nope HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// Bytes the client has written that the server has not taken in yet.
int unsent_bytes(const RawConnection& connection) {
  int pending = 0;
  ::ioctl(connection.fd(), SIOCOUTQ, &pending);
  return pending;
}

// One ping on a fresh connection; its latency from connect to the full reply.
std::chrono::microseconds timed_ping(std::uint16_t port) {
  const auto start = Clock::now();
  HttpResponse response = http_exchange(port, kPing);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kPingBody);
  return took;
}

std::chrono::microseconds slowest_of_pings(std::uint16_t port, int count) {
  std::chrono::microseconds slowest{0};
  for (int i = 0; i < count; ++i) {
    slowest = std::max(slowest, timed_ping(port));
    std::this_thread::sleep_for(50ms);
  }
  return slowest;
}

TEST(Stall, PingStaysPromptWhileUploadsTrickleAndAReaderStalls) {
  TestServer server;
  const auto baseline = slowest_of_pings(server.port, 5);

  // Uploads that trickle a byte every 100 ms: a body far over the discard
  // bound, a body within it (the server must drain it), and a header block.
  std::vector<RawConnection> tricklers;
  for (const std::string& head : {post_head(1000000), post_head(60000),
                                  std::string("GET /api/ping HTTP/1.1\r\nHost: t\r\nX-Slow: ")}) {
    tricklers.push_back(RawConnection::connect(server.port));
    tricklers.back().send(head);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int tick = 0; tick < 150 && !stop; ++tick) {  // at most 15 s
      for (RawConnection& connection : tricklers) connection.try_send("x");
      std::this_thread::sleep_for(100ms);
    }
  });

  // A client that pipelines many pings and reads nothing, on a small receive
  // buffer, so the server's writes to it block and then its reads stop.
  constexpr int kPipelined = 20000;
  RawConnection stalled = RawConnection::connect(server.port, "127.0.0.1", 4096);
  std::string batch;
  for (int i = 0; i < kPipelined; ++i) batch += kPing;
  std::atomic<bool> batch_sent{false};
  std::thread writer([&] {
    stalled.try_send(batch);
    batch_sent = true;
  });
  for (auto until = Clock::now() + 2s; Clock::now() < until && unsent_bytes(stalled) == 0;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const int unsent = unsent_bytes(stalled);

  const auto slowest = slowest_of_pings(server.port, 20);
  std::cout << "[ping] slowest of 5 unstalled: " << baseline.count() << " us; slowest of 20 while stalled: "
            << slowest.count() << " us (stalled reader: " << unsent << " request bytes not taken in by the server,"
            << (batch_sent ? " batch fully sent" : " batch still being sent") << ")\n";
  RecordProperty("slowest_ping_unstalled_us", static_cast<int>(baseline.count()));
  RecordProperty("slowest_ping_stalled_us", static_cast<int>(slowest.count()));
  EXPECT_LT(slowest, 2s) << "a ping waited on a stalled client";

  // Once the reader reads, it gets every reply, in order, none lost to the stall.
  int answered = 0;
  try {
    for (; answered < kPipelined; ++answered) {
      HttpResponse response = stalled.read_response(false, 5s);
      if (response.status != 200 || response.body != kPingBody) break;
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "after " << answered << " replies: " << error.what();
  }
  EXPECT_EQ(answered, kPipelined);

  stop = true;
  trickle.join();
  ::shutdown(stalled.fd(), SHUT_RDWR);  // frees the writer if the server never read the rest
  writer.join();
  EXPECT_EQ(server.process->wait_exit(0ms), std::nullopt) << server.process->stderr_text();
}

enum class Leave { kClose, kReset };

struct VanishCase {
  std::string_view name;
  std::string bytes;
  Leave leave;
};

TEST(Stall, ClientsThatVanishMidRequestDoNotDisturbOthers) {
  TestServer server;
  std::string many_pings;
  for (int i = 0; i < 2000; ++i) many_pings += kPing;
  const VanishCase cases[] = {
      {"one ping, then close", kPing, Leave::kClose},
      {"one ping, then reset", kPing, Leave::kReset},
      {"2000 pipelined pings, then close", many_pings, Leave::kClose},
      {"2000 pipelined pings, then reset", many_pings, Leave::kReset},
      {"half a request line, then close", "GET /api/pi", Leave::kClose},
      {"a tenth of a body, then close", post_head(50000) + std::string(5000, 'b'), Leave::kClose},
      {"a tenth of a body, then reset", post_head(50000) + std::string(5000, 'b'), Leave::kReset},
      {"waiting for 100 Continue, then close",
       "POST /api/nope HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", Leave::kClose},
  };
  // Opened before the churn: it must survive all of it.
  RawConnection bystander = RawConnection::connect(server.port);
  for (const VanishCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      RawConnection leaving = RawConnection::connect(server.port);
      leaving.send(c.bytes);
      if (c.leave == Leave::kReset) leaving.set_reset_on_close();
      leaving.close();
    }
    bystander.send(kPing);
    HttpResponse on_old = bystander.read_response();
    EXPECT_EQ(on_old.status, 200);
    EXPECT_EQ(on_old.body, kPingBody);
    EXPECT_LT(timed_ping(server.port), 2s);
  }
  EXPECT_EQ(server.process->wait_exit(0ms), std::nullopt) << server.process->stderr_text();
}

// Limits of the HTTP layer: a header block must be complete within 10 s of
// its first byte, and a connection that sends nothing is dropped after 10 s.
// A connection that keeps sending whole requests outlives both: each moves
// its deadline on.
TEST(Stall, SlowOrSilentHeaderBlocksLoseTheirConnection) {
  TestServer server;
  const auto start = Clock::now();
  RawConnection silent = RawConnection::connect(server.port);
  RawConnection slow = RawConnection::connect(server.port);
  RawConnection busy = RawConnection::connect(server.port);
  slow.send("GET /api/ping HTTP/1.1\r\nHost: t\r\nX-Slow: ");
  bool slow_dropped = false;
  int ticks = 0;
  int busy_answered = 0;
  for (; ticks < 28 && !slow_dropped; ++ticks) {  // a byte every 500 ms, 14 s at most
    slow_dropped = slow.closed_by_peer(500ms) || !slow.try_send("x");
    busy.send("GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    if (busy.read_response().status == 200) ++busy_answered;
  }
  const auto slow_after = Clock::now() - start;
  EXPECT_TRUE(slow_dropped) << "a header block trickled for 14 s was still accepted";
  EXPECT_TRUE(silent.closed_by_peer(2s)) << "a silent connection was kept past the header deadline";
  busy.send("GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(busy.read_response().status, 200) << "a connection in steady use was dropped at a deadline";
  EXPECT_GE(slow_after, 10s);
  EXPECT_EQ(busy_answered, ticks) << "a request on the busy connection went unanswered";
  std::cout << "[limits] trickled header block dropped after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slow_after).count() << " ms\n";
  EXPECT_LT(timed_ping(server.port), 2s);
}

}  // namespace
}  // namespace strov::test
