// The HTTP layer's waits for the buffer budget, driven by a small test loop
// standing in for the main loop, with a budget of 1 MiB (64 KiB for each
// client) and a wait of 300 ms: a body or reply whose share does not come in
// time is answered busy, and a client is charged by the key the loop names.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "support/http_client.h"
#include "support/loop_server.h"

namespace strov {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::RawConnection;

constexpr std::size_t kBudget = 1 << 20;
const std::string kBusy = R"({"error":"server busy, try again"})";

using test::text_response;

// /echo reads the body and sends back its size; /reply answers with a reply
// that needs a 32 KiB share; /reserve takes a 32 KiB share first and then
// answers from the loop, as a reply fetched from elsewhere does; /quit ends
// the loop. An X-Client header names
// the key the request is charged to, as a trusted proxy's forwarded client
// would be.
bool handle(Request request) {
  const std::string target(request.head().header.target());
  if (auto client = request.head().header.find("X-Client"); client != request.head().header.end()) {
    request.charge_to(std::string(client->value()));
  }
  if (target == "/quit") {
    respond(std::move(request), text_response("bye"));
    return false;
  }
  if (target == "/echo") {
    read_body_text(std::move(request), [](Request r, BodyText body) {
      respond(std::move(r), text_response(std::to_string(body.size)));
    });
  } else if (target == "/reply") {
    respond_with(std::move(request), [] { return text_response("made"); }, 32 * 1024);
  } else if (target == "/reserve") {
    reserve_reply_share(std::move(request), 32 * 1024,
                        [](Request r) { respond(std::move(r), text_response("fetched")); });
  } else {
    respond(std::move(request), text_response("other"));
  }
  return true;
}

class BudgetWaitTest : public ::testing::Test {
 protected:
  // A body announced at `bytes` and stalled after its first byte, from `source`.
  RawConnection stalled_body(const std::string& source, std::size_t bytes, std::string_view extra = "") {
    RawConnection connection = RawConnection::connect_from(source, port_);
    connection.send("POST /echo HTTP/1.1\r\nHost: t\r\n" + std::string(extra) +
                    "Content-Length: " + std::to_string(bytes) + "\r\n\r\nx");
    return connection;
  }

  test::LoopServer server_{HttpServerSettings{.trusted = {}, .buffered_bytes = kBudget, .budget_wait = 300ms}, handle};
  const std::uint16_t port_ = server_.port();
};

void expect_busy(const HttpResponse& response) {
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, kBusy);
  EXPECT_EQ(response.header("Retry-After"), "1");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
}

TEST_F(BudgetWaitTest, WaitsPastTheDeadlineAreAnsweredBusy) {
  RawConnection hog = stalled_body("127.12.0.1", kBudget);  // all but the part kept for small asks
  std::this_thread::sleep_for(100ms);
  RawConnection small_hog = stalled_body("127.12.0.4", 64 * 1024);  // and that part
  std::this_thread::sleep_for(100ms);

  // A body: answered busy in place of its handler's reply, and, unread, it
  // ends the connection.
  RawConnection body = RawConnection::connect_from("127.12.0.2", port_);
  body.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  HttpResponse refused = body.read_response(false, 5s);
  expect_busy(refused);
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_TRUE(body.closed_by_peer(3s));

  // A reply's share: answered busy, and the connection carries on, to be
  // served once there is room.
  RawConnection reply = RawConnection::connect_from("127.12.0.3", port_);
  reply.send("GET /reply HTTP/1.1\r\nHost: t\r\n\r\n");
  expect_busy(reply.read_response(false, 5s));
  hog.close();
  std::this_thread::sleep_for(100ms);
  reply.send("GET /reply HTTP/1.1\r\nHost: t\r\n\r\n");
  HttpResponse made = reply.read_response(false, 5s);
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.body, "made");
}

TEST_F(BudgetWaitTest, AShareTakenBeforeTheReplyWaitsForRoomAndGoesBackWithTheReply) {
  RawConnection hog = stalled_body("127.12.2.1", kBudget);  // all but the part kept for small asks
  std::this_thread::sleep_for(100ms);
  RawConnection small_hog = stalled_body("127.12.2.3", 64 * 1024);  // and that part
  std::this_thread::sleep_for(100ms);
  RawConnection reply = RawConnection::connect_from("127.12.2.2", port_);
  reply.send("GET /reserve HTTP/1.1\r\nHost: t\r\n\r\n");
  expect_busy(reply.read_response(false, 5s));
  hog.close();
  small_hog.close();
  std::this_thread::sleep_for(100ms);
  // Twice the whole budget in turn: each reply gives its share back.
  for (int i = 0; i < 64; ++i) {
    reply.send("GET /reserve HTTP/1.1\r\nHost: t\r\n\r\n");
    const HttpResponse fetched = reply.read_response(false, 5s);
    ASSERT_EQ(fetched.status, 200) << i;
    EXPECT_EQ(fetched.body, "fetched");
  }
}

TEST_F(BudgetWaitTest, AClientPastItsPartWaitsAloneUnderTheKeyItIsChargedTo) {
  // One forwarded client, over two connections from different addresses:
  // its second body waits for its first and is answered busy, while another
  // client behind the same addresses is served at once.
  RawConnection first = stalled_body("127.12.1.1", 600 * 1024, "X-Client: 10.0.0.1\r\n");
  std::this_thread::sleep_for(100ms);
  RawConnection second = RawConnection::connect_from("127.12.1.2", port_);
  second.send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Client: 10.0.0.1\r\nContent-Length: 2\r\n\r\nhi");
  RawConnection other = RawConnection::connect_from("127.12.1.2", port_);
  other.send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Client: 10.0.0.2\r\nContent-Length: 2\r\n\r\nhi");
  HttpResponse served = other.read_response(false, 5s);  // waiting, it would be answered busy
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "2");
  expect_busy(second.read_response(false, 5s));

  // Its own bytes going back lets it take more.
  first.close();
  std::this_thread::sleep_for(100ms);
  RawConnection again = RawConnection::connect_from("127.12.1.2", port_);
  again.send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Client: 10.0.0.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(again.read_response(false, 5s).body, "2");
}

}  // namespace
}  // namespace strov
