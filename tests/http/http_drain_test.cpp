// The HTTP layer's drain, driven by a small loop standing in for the main
// loop: a request the main thread still holds when the drain begins is
// answered (with Connection: close) and waited for; one still held at the
// last call is cut, and run returns all the same.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "http/http_server.h"
#include "support/http_client.h"
#include "support/loop_server.h"

namespace strov {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::text_response;

// "/hold" is kept by the loop until the test releases it; "/stop" begins
// the drain and is answered; anything else is answered at once.
class DrainLoop {
 public:
  explicit DrainLoop(DrainTimes times) : times_(times) {
    if (auto error = server_.listen({{boost::asio::ip::make_address("127.0.0.1"), 0}})) {
      throw std::runtime_error("listen: " + *error);
    }
    port_ = server_.local_endpoint().port();
    server_.start();
    loop_ = std::thread([this] {
      server_.run([this](HttpEvent event) {
        if (event.resume) {
          event.resume(std::move(event.request));
          return;
        }
        const std::string target(event.request.head().header.target());
        if (target == "/hold") {
          held_ = std::move(event.request);
        } else if (target == "/stop") {
          server_.drain(times_, DrainReports{.started = {}, .ended = [this](DrainEnd end) { ended_.set_value(end); }});
          respond(std::move(event.request), text_response("stopping"));
        } else {
          respond(std::move(event.request), text_response("ok"));
        }
      });
      returned_ = true;
    });
  }
  ~DrainLoop() {
    // A test that failed before its drain still ends its loop.
    server_.resume_later(Request(), [this](Request) { server_.drain({.deadline = 0s, .grace = 0s}, {}); });
    loop_.join();
  }

  std::uint16_t port() const { return port_; }
  // From the test's thread: the held request is answered on the loop.
  void release_held() {
    server_.resume_later(Request(), [this](Request) { respond(std::move(held_), text_response("late")); });
  }
  std::future<DrainEnd> ended() { return ended_.get_future(); }
  bool returned() const { return returned_; }

 private:
  const DrainTimes times_;
  HttpServer server_;
  std::uint16_t port_ = 0;
  Request held_;  // the loop's alone
  std::promise<DrainEnd> ended_;
  std::atomic<bool> returned_ = false;
  std::thread loop_;
};

constexpr std::string_view kHold = "GET /hold HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kStop = "GET /stop HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(HttpDrainTest, AHeldRequestIsAnsweredWithCloseAndTheDrainWaitsForIt) {
  DrainLoop loop({.deadline = 30s, .grace = 30s});
  std::future<DrainEnd> ended = loop.ended();
  RawConnection holding = RawConnection::connect(loop.port());
  holding.send(kHold);
  RawConnection idle = RawConnection::connect(loop.port());
  idle.send(kPing);
  ASSERT_EQ(idle.read_response().header("Connection"), std::nullopt);  // kept alive

  RawConnection stopping = RawConnection::connect(loop.port());
  stopping.send(kStop);
  const test::HttpResponse stop_reply = stopping.read_response();
  EXPECT_EQ(stop_reply.body, "stopping");
  EXPECT_EQ(stop_reply.header("Connection"), "close");
  stopping.close();  // else it lingers on the server's side for a while
  EXPECT_TRUE(idle.closed_by_peer(5s));
  EXPECT_THROW(RawConnection::connect_from("127.0.0.1", loop.port()), std::runtime_error);

  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(loop.returned()) << "the drain ended with a request still held";
  loop.release_held();
  const test::HttpResponse late = holding.read_response();
  EXPECT_EQ(late.body, "late");
  EXPECT_EQ(late.header("Connection"), "close");
  holding.close();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  const DrainEnd end = ended.get();
  EXPECT_EQ(end.refused, 0u);
  EXPECT_EQ(end.cut, 0u);
}

TEST(HttpDrainTest, WhatIsStillHeldAtTheLastCallIsCut) {
  DrainLoop loop({.deadline = 200ms, .grace = 300ms});
  std::future<DrainEnd> ended = loop.ended();
  RawConnection holding = RawConnection::connect(loop.port());
  holding.send(kHold);
  RawConnection stopping = RawConnection::connect(loop.port());
  stopping.send(kStop);
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(stopping.read_response().body, "stopping");
  stopping.close();

  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 450ms);
  EXPECT_EQ(ended.get().cut, 1u);
  EXPECT_TRUE(holding.closed_by_peer(5s));
}

}  // namespace
}  // namespace strov
