/*
 * Runs one client that breaks off its exchanges on purpose and checks that the server keeps its
 * data right. vanishing_client signs up, saves a whole world on every tenth round, and on the
 * others hands send_and_vanish a request to send on a connection opened for that round alone. The
 * last document answered 200 stays in `saved`, which is what a GET after a cut PUT is compared
 * with. Failures go to the ledger and the loop carries on until the stop flag is set.
 */
#include "bench/soak_load/vanishing_clients.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/soak_load/api_calls.h"
#include "bench/soak_load/checks.h"

namespace soak {

namespace {

// Reads up to `count` bytes of whatever the server sends, then stops.
asio::awaitable<Outcome<std::size_t>> read_part(Connection& connection, std::size_t count) {
  std::vector<char> buffer(16 * 1024);
  std::size_t got = 0;
  // The min below keeps the last read from going past `count`: with 20,000 asked for and 16,384
  // read, the next read takes at most 3,616.
  while (got < count) {
    auto [error, n] = co_await connection.socket.async_read_some(
        asio::buffer(buffer.data(), std::min(buffer.size(), count - got)), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (error) break;  // the whole reply was shorter
  }
  co_return success(got);
}

// Connects, sends `bytes`, reads `read_bytes` of the reply, goes.
asio::awaitable<std::string> send_and_vanish(SoakContext& soak, std::uint32_t source, std::string bytes,
                                             std::size_t read_bytes, bool reset) {
  auto connected = co_await connect_to(soak.port, ConnectOptions{source, 0});
  if (!connected) co_return connected.failure;
  std::string failure = co_await write_all(*connected, bytes);
  // The outcome of the read is dropped on purpose: a timeout or a short reply is no failure here,
  // unlike a failed connect or write.
  if (failure.empty() && read_bytes > 0) co_await within(reply_limit, read_part(*connected, read_bytes));
  close_connection(*connected, reset);
  co_return failure;
}

}  // namespace

asio::awaitable<void> vanishing_client(SoakContext& soak, std::uint32_t index) {
  // Seeded with the index, so a client draws the same sequence of choices on every run.
  std::mt19937 random(index);
  const std::string name = numbered("v", index);
  std::string cookie;
  while (!soak.stopping) {
    auto signed_up = co_await sign_up(soak, name, "soak-pass-" + name);
    if (signed_up) {
      cookie = *signed_up;
      break;
    }
    fail(soak.ledger, "signup", signed_up.failure);
    co_await sleep_for(1s);
  }
  Client client{client_address(index), std::nullopt};
  std::optional<std::string> saved;
  long saves = 0;
  const std::string get_request = make_request("GET", "/api/world", cookie_line(cookie), "");
  std::uniform_int_distribution<int> think_ms(100, 400);
  // Round 0 is a save, so the later rounds normally have a world to fetch. A save that fails
  // leaves `saved` at the document before it, or at none.
  for (long round = 0; !soak.stopping; ++round) {
    co_await sleep_for(std::chrono::milliseconds(think_ms(random)));
    const std::size_t size_index = random() % 2 == 0 ? 3 : 4;  // 1 or 4 MiB
    if (round % 10 == 0) {
      std::string document = world_document(soak.documents, size_index, name + "-" + std::to_string(++saves));
      auto put = co_await call(soak, client, make_request("PUT", "/api/world", cookie_line(cookie), document));
      if (expect_reply(soak, Kind::world_put, "PUT of " + name, put, 200, saved_body(document.size())))
        saved = std::move(document);
      continue;
    }
    const bool reset = random() % 2 == 0;
    std::string failure;
    switch (random() % 4) {
      // Lengths run from 0 to size - 5, so the blank line that ends the headers is never sent
      // whole.
      case 0: {  // part of the header block
        failure = co_await send_and_vanish(soak, client.source, get_request.substr(0, random() % (get_request.size() - 4)),
                                           0, reset);
        break;
      }
      // The request is built whole and then cut, so its head still belongs to the full document.
      // With a 1,000-byte document in a 1,200-byte request, 200 + (0 to 999) bytes remain: the
      // body lacks at least one byte. The "-cut" tag differs from the numbered tags of real saves.
      case 1: {  // all of the head and part of the body, then a check that nothing was stored
        const std::string document = world_document(soak.documents, size_index, name + "-cut");
        std::string request = make_request("PUT", "/api/world", cookie_line(cookie), document);
        request.resize(request.size() - document.size() + random() % document.size());
        failure = co_await send_and_vanish(soak, client.source, std::move(request), 0, reset);
        if (failure.empty()) {
          auto get = co_await call(soak, client, get_request);
          expect_world(soak, "GET after a PUT cut short of " + name, get, saved);
        }
        break;
      }
      // Draws 0 to 262,143 bytes, less than the smallest world saved here; 0 skips the read, as in
      // the default case.
      case 2:  // part of a world reply
        failure = co_await send_and_vanish(soak, client.source, get_request, random() % (256 * 1024), reset);
        break;
      default:  // the whole request, and no one left to read the reply
        failure = co_await send_and_vanish(soak, client.source, get_request, 0, reset);
        break;
    }
    if (failure.empty()) {
      count(soak.ledger, Kind::vanished);
    } else {
      fail(soak.ledger, "vanishing client", failure);
    }
  }
}

}  // namespace soak
