/*
 * Keeps connections idle on purpose and checks how the server treats them. Until `stopping` is
 * set, a client opens one connection per cycle and runs the script its Idleness selects. The
 * silent and kept scripts end in wait_for_close, whose measured time goes to judge_close and
 * becomes either an idle_closed count or a failure in the shared ledger. The scripts that ping
 * first hand their connection to a Client, which then owns it.
 */
#include "bench/soak_load/idle_clients.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "bench/soak_load/api_calls.h"

namespace soak {

namespace {

const std::string ping_request = make_request("GET", "/api/ping", "", "");
constexpr std::string_view ping_body = "{\"ok\":true}";

// How long until the server closed the connection; a failure if it sent
// anything or did not close it within a minute.
asio::awaitable<Outcome<Clock::duration>> wait_for_close(Connection& connection, Clock::time_point since) {
  // The coroutine lambda reaches this byte and its other captures by reference, so the byte and
  // the lambda must outlive the read. Both live in this frame, which is why read() is awaited here
  // and not returned to the caller.
  char byte;
  auto read = [&]() -> asio::awaitable<Outcome<Clock::duration>> {
    auto [error, got] = co_await connection.socket.async_read_some(asio::buffer(&byte, 1),
                                                                    asio::as_tuple(asio::use_awaitable));
    if (got > 0) co_return failed<Clock::duration>("the server sent bytes on an idle connection");
    // An orderly end and a reset both count as the server closing; another error says nothing
    // about its timeout.
    if (error != asio::error::eof && error != asio::error::connection_reset)
      co_return failed<Clock::duration>("idle connection: " + error.message());
    co_return success(Clock::now() - since);
  };
  // A minute is well past the latest accepted close of 45 s, so a close at 50 s is still measured
  // and reported with its time.
  co_return co_await within(60s, read());
}

std::string seconds_text(Clock::duration duration) {
  return std::to_string(std::chrono::duration<double>(duration).count()) + " s";
}

// One idle close: counted when it came between `earliest` and `latest`.
void judge_close(SoakContext& soak, std::string_view what, const Outcome<Clock::duration>& closed,
                 Clock::duration earliest, Clock::duration latest) {
  if (!closed) {
    fail(soak.ledger, what, closed.failure);
  } else if (*closed < earliest || *closed > latest) {
    fail(soak.ledger, what, "closed after " + seconds_text(*closed));
  } else {
    count(soak.ledger, Kind::idle_closed);
  }
}

}  // namespace

asio::awaitable<void> idle_client(SoakContext& soak, std::uint32_t index, Idleness idleness) {
  // Seeded with the index, so a client draws the same start delay and pauses each time the same
  // build runs.
  std::mt19937 random(index);
  co_await sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
  // The longest pause stays 6 s short of the 30 s after which the server closes an idle
  // connection.
  std::uniform_int_distribution<int> pause_ms(5'000, 24'000);
  while (!soak.stopping) {
    auto connected = co_await connect_to(soak.port, ConnectOptions{client_address(index), 0});
    if (!connected) {
      fail(soak.ledger, "idle connection", connected.failure);
      co_await sleep_for(1s);
      continue;
    }
    Connection& connection = *connected;
    const auto opened = Clock::now();
    switch (idleness) {
      case Idleness::silent: {
        // The deadline runs from the accept, a moment after the connect.
        auto closed = co_await wait_for_close(connection, opened);
        // Around the 10 s deadline, a close at 9.5 s counts, while one at 8 s or 26 s is a
        // failure.
        judge_close(soak, "silent connection", closed, 9s, 25s);
        break;
      }
      case Idleness::kept: {
        // The connection is moved out here, so this case must leave with `continue` and not reach
        // the close_connection after the switch.
        Client client{client_address(index), std::move(connection), Clock::now()};
        auto reply = co_await call(soak, client, ping_request);
        if (expect_reply(soak, Kind::idle_reused, "ping before idling", reply, 200, ping_body) && client.connection) {
          auto closed = co_await wait_for_close(*client.connection, Clock::now());
          judge_close(soak, "kept-alive idle connection", closed, 29s, 45s);
        }
        if (client.connection) close_connection(*client.connection, false);
        continue;
      }
      case Idleness::reused: {
        Client client{client_address(index), std::move(connection), Clock::now()};
        // The first ping goes out at once, so four pings have three pauses between them.
        for (int use = 0; use < 4 && !soak.stopping; ++use) {
          if (use > 0) co_await sleep_for(std::chrono::milliseconds(pause_ms(random)));
          // Tested before the call because call also takes a Client that has no connection, as the
          // probe's does at first; without this test a dropped connection could go unnoticed.
          if (!client.connection) {
            fail(soak.ledger, "idle reuse", "the server closed a connection idle for under 30 s");
            break;
          }
          auto reply = co_await call(soak, client, ping_request);
          expect_reply(soak, Kind::idle_reused, "ping after idling", reply, 200, ping_body);
        }
        if (client.connection) close_connection(*client.connection, false);
        continue;
      }
    }
    close_connection(connection, false);
  }
}

}  // namespace soak
