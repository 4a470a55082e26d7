// Past its connection cap the server leaves new connections waiting in the
// listen backlog instead of running out of descriptors, and serves them as
// soon as a held connection goes; a connection kept alive but idle gives way
// to a waiting one, so idle clients cannot lock everyone else out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/descriptor_limit.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";
// A request begun and not finished keeps its connection busy (for the header
// deadline of 10 s), so that it cannot give way to a newcomer.
const std::string kPingBegun = "GET /api/ping HTTP/1.1\r\n";
const std::string kPingEnd = "Host: t\r\n\r\n";

// The descriptor limit the server gets, and the bounds its connection cap
// must fall within: a reserve stays free for the files requests open, and
// above 512 also for the world files kept open between GETs (256).
struct CapCase {
  unsigned descriptor_limit;
  std::size_t least_held;
  std::size_t most_held;
};

// Test names and failure reports show the limit, not the struct's bytes.
void PrintTo(const CapCase& limits, std::ostream* out) { *out << "descriptor limit " << limits.descriptor_limit; }

class ConnectionCap : public ::testing::TestWithParam<CapCase> {};

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionCap,
                         ::testing::Values(CapCase{200, 100, 150},
                                           // 1024 less 64 spare and 256 for kept world files
                                           CapCase{1024, 650, 704}),
                         [](const auto& info) { return "Limit" + std::to_string(info.param.descriptor_limit); });

TEST_P(ConnectionCap, ConnectionsBeyondTheCapWaitWhileEveryHeldOneIsBusyUntilOneCloses) {
  const CapCase limits = GetParam();
  if (raise_descriptor_limit() < limits.descriptor_limit + 100) GTEST_SKIP() << "this process may not open enough sockets";
  TestServer server({.open_files_limit = limits.descriptor_limit});

  // Fill connections, each proving it is served, until one is not.
  std::vector<RawConnection> held;
  std::optional<RawConnection> waiting;
  while (held.size() < limits.descriptor_limit) {
    // Four from each address, within each one's share of the cap.
    RawConnection connection = RawConnection::connect_from(
        "127.5." + std::to_string(held.size() / 1000) + "." + std::to_string(held.size() / 4 % 250 + 1), server.port);
    connection.send(kPing);
    try {
      // Generous while far below any plausible cap, so a loaded machine does
      // not pass for a full server.
      const bool far_below = held.size() < limits.least_held + 20;
      ASSERT_EQ(connection.read_response(false, far_below ? 3000ms : 500ms).status, 200);
      connection.send(kPingBegun);
    } catch (const std::runtime_error&) {  // no reply in time: it waits in the backlog
      waiting = std::move(connection);
      break;
    }
    held.push_back(std::move(connection));
  }
  ASSERT_TRUE(waiting) << "no cap below the descriptor limit of " << limits.descriptor_limit;
  RecordProperty("connections_held_at_cap", static_cast<int>(held.size()));
  EXPECT_LE(held.size(), limits.most_held);
  EXPECT_GE(held.size(), limits.least_held);

  held.front().close();
  HttpResponse served = waiting->read_response(false, 3s);
  EXPECT_EQ(served.status, 200);

  // Held connections still work, and the server took no harm.
  held.back().send(kPingEnd);
  EXPECT_EQ(held.back().read_response().status, 200);
  held.clear();
  EXPECT_EQ(http_exchange(server.port, kPing).status, 200);
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

// Seventeen addresses, each within its share (1/16 of the cap), keep the
// whole cap open and idle between pings. A client from another address is
// still served: the connection idle the longest gives way to it.
TEST(ConnectionCapTest, IdleKeptAliveConnectionsGiveWayToANewClientAtTheCap) {
  constexpr unsigned descriptor_limit = 200;  // a cap of 136, 8 per client
  if (raise_descriptor_limit() < descriptor_limit + 100) GTEST_SKIP() << "this process may not open enough sockets";
  TestServer server({.open_files_limit = descriptor_limit});

  std::vector<RawConnection> held;
  for (int address = 1; address <= 17; ++address) {
    for (int i = 0; i < 8; ++i) {
      RawConnection connection = RawConnection::connect_from("127.6.0." + std::to_string(address), server.port);
      connection.send(kPing);
      try {
        if (connection.read_response(false, 3000ms).status == 200) held.push_back(std::move(connection));
      } catch (const std::runtime_error&) {  // past the cap, or its own place given to another
      }
    }
  }
  ASSERT_GE(held.size(), 100u) << "the cap holds far fewer than expected";

  // Each from an address of its own, one after another; each newcomer takes
  // the place of the connection idle the longest. (Places left free by
  // connections above that gave up waiting on a loaded machine are taken
  // first, without closing anyone; so newcomers come until one closes.)
  std::vector<RawConnection> newcomers;
  bool front_closed = false;
  for (int victim = 1; victim <= 40 && !front_closed; ++victim) {
    RawConnection& connection =
        newcomers.emplace_back(RawConnection::connect_from("127.7.0." + std::to_string(victim), server.port));
    connection.send(kPing);
    EXPECT_EQ(connection.read_response(false, 10s).status, 200) << "newcomer " << victim;
    front_closed = held.front().closed_by_peer(200ms);
  }
  // The first to give way was the longest idle; the latest is still served.
  EXPECT_TRUE(front_closed);
  held.back().send(kPing);
  EXPECT_EQ(held.back().read_response(false, 10s).status, 200);
}

}  // namespace
}  // namespace strov::test
