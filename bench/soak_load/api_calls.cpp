/*
 * Carries the soak clients' requests to the server and turns the replies into results or ledger
 * entries. The base is call, which keeps a client's connection between requests; call_once runs it
 * on a throwaway client, and sign_in uses that to obtain a session cookie. Errors travel back as
 * failed Outcomes. expect_reply and expect_world record them in the ledger, but a failure from
 * sign_up or log_in is left for the caller to record.
 */
#include "bench/soak_load/api_calls.h"

#include "bench/soak_load/checks.h"

namespace soak {

namespace {

asio::awaitable<Outcome<Reply>> exchange(Connection& connection, const std::string& request, ReadPace pace) {
  std::string failure = co_await write_all(connection, request);
  if (!failure.empty()) co_return failed<Reply>(failure);
  co_return co_await read_reply(connection, pace);
}

asio::awaitable<Outcome<std::string>> sign_in(SoakContext& soak, std::string_view path, std::string_view user,
                                              std::string_view pass) {
  const std::string request = make_request("POST", path, "Connection: close\r\nContent-Type: application/json\r\n",
                                           credentials_body(user, pass));
  auto reply = co_await call_once(soak, sign_in_address(soak), request);
  const std::string what = std::string(path) + " " + std::string(user);
  if (!reply) co_return failed<std::string>(what + ": " + reply.failure);
  if (std::string wrong = check_reply(*reply, 200, user_body(user)); !wrong.empty())
    co_return failed<std::string>(what + ": " + wrong);
  auto cookie = session_cookie(*reply);
  if (!cookie) co_return failed<std::string>(what + ": " + cookie.failure);
  co_return cookie;
}

}  // namespace

// A client takes one call at a time, since two at once would mix their bytes on the same
// connection.
asio::awaitable<Outcome<Reply>> call(SoakContext& soak, Client& client, std::string request, ReadPace pace) {
  // A connection idle for longer than reuse_limit is replaced, as the server may have closed it by
  // then and the request would fail.
  if (client.connection && Clock::now() - client.last_reply > reuse_limit) {
    close_connection(*client.connection, false);
    client.connection.reset();
  }
  if (!client.connection) {
    auto connected = co_await connect_to(soak.port, ConnectOptions{client.source, 0});
    if (!connected) co_return failed<Reply>(connected.failure);
    client.connection.emplace(std::move(*connected));
  }
  auto reply = co_await within(reply_limit, exchange(*client.connection, request, pace));
  client.last_reply = Clock::now();
  // After a failure such as a timeout, the rest of the reply could still arrive and be taken for
  // the answer to the next request, so the connection is dropped.
  if (!reply || reply->closes) {
    close_connection(*client.connection, false);
    client.connection.reset();
  }
  co_return reply;
}

asio::awaitable<Outcome<Reply>> call_once(SoakContext& soak, std::uint32_t source, std::string request) {
  Client client{source, std::nullopt};
  auto reply = co_await call(soak, client, std::move(request));
  // After a failure or a closing reply, call has already closed it.
  if (client.connection) close_connection(*client.connection, false);
  co_return reply;
}

std::string credentials_body(std::string_view user, std::string_view pass) {
  // The soak's names and passwords need no JSON escapes.
  return "{\"user\":\"" + std::string(user) + "\",\"pass\":\"" + std::string(pass) + "\"}";
}

// The cookie must already be in name=value form; the line break at the end lets the result serve
// as a header line for make_request.
std::string cookie_line(std::string_view cookie) { return "Cookie: " + std::string(cookie) + "\r\n"; }

asio::awaitable<Outcome<std::string>> sign_up(SoakContext& soak, std::string_view user, std::string_view pass) {
  auto cookie = co_await sign_in(soak, "/api/signup", user, pass);
  if (cookie) count(soak.ledger, Kind::signup);
  co_return cookie;
}

asio::awaitable<Outcome<std::string>> log_in(SoakContext& soak, std::string_view user, std::string_view pass) {
  auto cookie = co_await sign_in(soak, "/api/login", user, pass);
  if (cookie) count(soak.ledger, Kind::login);
  co_return cookie;
}

// Makes one ledger entry either way, a failure or a count. True also means that reply holds a
// value.
bool expect_reply(SoakContext& soak, Kind kind, std::string_view what, const Outcome<Reply>& reply, int status,
                  std::string_view body) {
  std::string wrong = reply ? check_reply(*reply, status, body) : reply.failure;
  if (!wrong.empty()) {
    fail(soak.ledger, what, wrong);
    return false;
  }
  count(soak.ledger, kind);
  return true;
}

bool expect_world(SoakContext& soak, std::string_view what, const Outcome<Reply>& reply,
                  const std::optional<std::string>& saved, Kind kind) {
  // An absent world and an empty one differ: nullopt expects the 404, while an empty string is
  // still compared as a document.
  if (!saved) return expect_reply(soak, kind, what, reply, 404, "{\"error\":\"no saved world yet\"}");
  std::string wrong = reply ? check_document(*reply, *saved) : reply.failure;
  if (!wrong.empty()) {
    fail(soak.ledger, what, wrong);
    return false;
  }
  count(soak.ledger, kind);
  return true;
}

}  // namespace soak
