/*
 * Plays clients on slow links: one kind sends its world slowly and reads it back at normal speed,
 * the other saves quickly and reads slowly. Both sign up first, then loop until `stopping` is set,
 * opening a new connection for each slow exchange and using a separate Client for the quick ones.
 * What the server confirmed is kept in SlowUser and is what later GETs are compared with.
 */
#include "bench/soak_load/slow_clients.h"

#include <optional>
#include <string>

#include "bench/soak_load/api_calls.h"
#include "bench/soak_load/checks.h"

namespace soak {

namespace {

struct SlowUser {
  std::string name;
  std::string cookie;
  // The last document whose PUT was confirmed; empty before the first one, and again after
  // slow_sender gets a wrong reply.
  std::optional<std::string> saved;
  // Raised before each document is made, so no two documents of one user carry the same label.
  long saves = 0;
};

asio::awaitable<SlowUser> signed_up(SoakContext& soak, std::string name) {
  SlowUser user{std::move(name), {}, std::nullopt, 0};
  // Retries because the later requests need the cookie. It ends without one only when `stopping`
  // is set, and then the callers' loops don't run either.
  while (!soak.stopping) {
    auto cookie = co_await sign_up(soak, user.name, "soak-pass-" + user.name);
    if (cookie) {
      user.cookie = *cookie;
      break;
    }
    fail(soak.ledger, "signup", cookie.failure);
    co_await sleep_for(1s);
  }
  co_return user;
}

// Head, optionally 100 Continue, the body slowly, the reply.
asio::awaitable<Outcome<Reply>> put_slowly(Connection& connection, std::string request, bool expect_continue) {
  // The first blank line ends the head, even if the body holds another; the 4 keeps that blank
  // line with the head.
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  std::string failure = co_await write_all(connection, std::string_view(request).substr(0, head_end));
  if (!failure.empty()) co_return failed<Reply>(failure);
  if (expect_continue) {
    auto interim = co_await within(10s, read_head(connection));
    if (!interim) co_return failed<Reply>("waiting for 100 Continue: " + interim.failure);
    // Any other status ends the exchange before a byte of the body is sent.
    if (interim->status != 100)
      co_return failed<Reply>("expected 100 Continue, got " + std::to_string(interim->status));
  }
  // 4 KiB every 200 ms is about 20 KiB/s, so a 100 KiB body takes about 5 s.
  failure = co_await write_paced(connection, std::string_view(request).substr(head_end), 4096, 200ms);
  if (!failure.empty()) co_return failed<Reply>(failure);
  co_return co_await read_reply(connection);
}

// The request is taken by value so that this coroutine's frame owns the text while it is being
// sent.
asio::awaitable<Outcome<Reply>> get_slowly(Connection& connection, std::string request) {
  std::string failure = co_await write_all(connection, request);
  if (!failure.empty()) co_return failed<Reply>(failure);
  // 16 KiB every 50 ms is about 320 KiB/s.
  co_return co_await read_reply(connection, ReadPace{16 * 1024, 50ms});
}

}  // namespace

asio::awaitable<void> slow_sender(SoakContext& soak, std::uint32_t index) {
  SlowUser user = co_await signed_up(soak, numbered("ss", index));
  Client client{client_address(index), std::nullopt};
  for (long round = 0; !soak.stopping; ++round) {
    std::string document = world_document(soak.documents, 2, user.name + "-" + std::to_string(++user.saves));
    // Round 0 sends the body straight after the head, round 1 waits for 100 Continue, and so on in
    // turn.
    const bool expect_continue = round % 2 == 1;
    const std::string request = make_request(
        "PUT", "/api/world", cookie_line(user.cookie) + (expect_continue ? "Expect: 100-continue\r\n" : ""), document);
    auto connected = co_await connect_to(soak.port, ConnectOptions{client_address(index), 0});
    if (!connected) {
      fail(soak.ledger, "slow PUT", connected.failure);
      co_await sleep_for(1s);
      continue;
    }
    auto reply = co_await within(reply_limit, put_slowly(*connected, request, expect_continue));
    // Closed whatever the outcome, since a timeout can leave a request half sent.
    close_connection(*connected, false);
    if (expect_reply(soak, Kind::slow_put, "slow PUT of " + user.name, reply, 200, saved_body(document.size()))) {
      // `document` must not be read after this move; the size in the expected reply was taken
      // before it.
      user.saved = std::move(document);
    } else {
      user.saved.reset();  // unknown: the check below is skipped until the next right save
    }
    if (user.saved) {
      auto get = co_await call(soak, client, make_request("GET", "/api/world", cookie_line(user.cookie), ""));
      expect_world(soak, "GET after a slow PUT of " + user.name, get, user.saved);
    }
    co_await sleep_for(1s);
  }
}

asio::awaitable<void> slow_reader(SoakContext& soak, std::uint32_t index, std::size_t size_index) {
  SlowUser user = co_await signed_up(soak, numbered("sr", index));
  Client client{client_address(index), std::nullopt};
  for (long round = 0; !soak.stopping; ++round) {
    // Saves in rounds 0, 5, 10 and so on, so one saved document serves five slow reads.
    if (round % 5 == 0) {
      std::string document = world_document(soak.documents, size_index, user.name + "-" + std::to_string(++user.saves));
      auto put = co_await call(soak, client, make_request("PUT", "/api/world", cookie_line(user.cookie), document));
      if (!expect_reply(soak, Kind::world_put, "PUT of " + user.name, put, 200, saved_body(document.size()))) {
        co_await sleep_for(1s);
        continue;
      }
      user.saved = std::move(document);
    }
    // A small receive buffer, so that the server's writes wait on this reader.
    auto connected = co_await connect_to(soak.port, ConnectOptions{client_address(index), 16 * 1024});
    if (!connected) {
      fail(soak.ledger, "slow GET", connected.failure);
      co_await sleep_for(1s);
      continue;
    }
    // The limit covers sending the request and the whole slow read, but not the connect.
    auto reply = co_await within(
        reply_limit, get_slowly(*connected, make_request("GET", "/api/world", cookie_line(user.cookie), "")));
    close_connection(*connected, false);
    // The kind is given so that this read is counted apart from the quick GETs.
    expect_world(soak, "slow GET of " + user.name, reply, user.saved, Kind::slow_get);
    co_await sleep_for(1s);
  }
}

}  // namespace soak
