// Past its connection cap the server leaves new connections waiting in the
// listen backlog instead of running out of descriptors, and serves them as
// soon as a held connection goes.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(ConnectionCap, ConnectionsBeyondTheCapWaitUntilOneCloses) {
  constexpr unsigned kDescriptorLimit = 200;
  TestServer server({.open_files_limit = kDescriptorLimit});

  // Fill connections, each proving it is served, until one is not.
  std::vector<RawConnection> held;
  std::optional<RawConnection> waiting;
  while (held.size() < kDescriptorLimit) {
    // Four from each address, within each one's share of the cap.
    RawConnection connection = RawConnection::connect_from("127.5.0." + std::to_string(held.size() / 4 + 1), server.port);
    connection.send(kPing);
    try {
      // Generous while far below any plausible cap, so a loaded machine does
      // not pass for a full server.
      ASSERT_EQ(connection.read_response(false, held.size() < 120 ? 3000ms : 500ms).status, 200);
    } catch (const std::runtime_error&) {  // no reply in time: it waits in the backlog
      waiting = std::move(connection);
      break;
    }
    held.push_back(std::move(connection));
  }
  ASSERT_TRUE(waiting) << "no cap below the descriptor limit of " << kDescriptorLimit;
  RecordProperty("connections_held_at_cap", static_cast<int>(held.size()));
  // A reserve of descriptors stays free for the files requests need, and
  // not much more than that is left unused.
  EXPECT_LE(held.size(), kDescriptorLimit - 50);
  EXPECT_GE(held.size(), 100u);

  held.front().close();
  HttpResponse served = waiting->read_response(false, 3s);
  EXPECT_EQ(served.status, 200);

  // Held connections still work, and the server took no harm.
  held.back().send(kPing);
  EXPECT_EQ(held.back().read_response().status, 200);
  held.clear();
  EXPECT_EQ(http_exchange(server.port, kPing).status, 200);
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

}  // namespace
}  // namespace strov::test
