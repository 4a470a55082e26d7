// The server's routes as the soak clients call them, each reply checked where
// the call alone knows what is right.

#ifndef STROV_BENCH_SOAK_LOAD_API_CALLS_H_
#define STROV_BENCH_SOAK_LOAD_API_CALLS_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/soak_load/http_wire.h"
#include "bench/soak_load/outcome.h"
#include "bench/soak_load/soak_context.h"

namespace soak {

using namespace std::chrono_literals;

// Past every deadline of the server (60 s for a body or a reply), so that
// running into it means the server lost the request.
inline constexpr Clock::duration reply_limit = 90s;

// A client with a keep-alive connection from its own source address,
// connected when first needed and again after the server closes it.
struct Client {
  std::uint32_t source = 0;
  std::optional<Connection> connection;
  Clock::time_point last_reply{};
};

// The server closes a connection idle for 30 s; a connection idle for this
// long is not used again, as a client that sends just then would lose its
// request to the close.
inline constexpr Clock::duration reuse_limit = 25s;

// Sends `request` and reads the reply on the client's connection.
asio::awaitable<Outcome<Reply>> call(SoakContext& soak, Client& client, std::string request,
                                     ReadPace pace = {});

// One request on a connection of its own, from `source`, closed after it.
asio::awaitable<Outcome<Reply>> call_once(SoakContext& soak, std::uint32_t source, std::string request);

std::string credentials_body(std::string_view user, std::string_view pass);
std::string cookie_line(std::string_view cookie);  // "Cookie: <cookie>\r\n"

// Signup or login from a fresh address; the session cookie of a right 200.
asio::awaitable<Outcome<std::string>> sign_up(SoakContext& soak, std::string_view user, std::string_view pass);
asio::awaitable<Outcome<std::string>> log_in(SoakContext& soak, std::string_view user, std::string_view pass);

// Counts `kind` when the exchange came back with this status and body, and
// fails naming `what` otherwise; whether it was right.
bool expect_reply(SoakContext& soak, Kind kind, std::string_view what, const Outcome<Reply>& reply, int status,
                  std::string_view body);

// GET /api/world: the saved document, or a 404 when `saved` is empty.
bool expect_world(SoakContext& soak, std::string_view what, const Outcome<Reply>& reply,
                  const std::optional<std::string>& saved, Kind kind = Kind::world_get);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_API_CALLS_H_
