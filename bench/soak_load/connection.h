// One TCP connection to the server from a chosen loopback source address,
// with writes that can be paced and closes that can be abrupt.

#ifndef STROV_BENCH_SOAK_LOAD_CONNECTION_H_
#define STROV_BENCH_SOAK_LOAD_CONNECTION_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/soak_load/outcome.h"

namespace soak {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Connection {
  tcp::socket socket;
  std::string pending;  // bytes read past the last reply
};

struct ConnectOptions {
  std::uint32_t source = 0;            // IPv4 address in host order; 0: the kernel's choice
  std::size_t receive_buffer = 0;      // SO_RCVBUF before connecting; 0: the default
};

// 127.a.b.c in host order.
constexpr std::uint32_t loopback(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (127u << 24) | (a << 16) | (b << 8) | c;
}

asio::awaitable<Outcome<Connection>> connect_to(std::uint16_t port, ConnectOptions options);

// Writes all of `bytes`; the failure text, empty on success.
asio::awaitable<std::string> write_all(Connection& connection, std::string_view bytes);

// Writes `bytes` in pieces of `piece` bytes with `pause` after each.
asio::awaitable<std::string> write_paced(Connection& connection, std::string_view bytes, std::size_t piece,
                                         Clock::duration pause);

// Closes at once; `reset` sends a TCP reset instead of a FIN.
void close_connection(Connection& connection, bool reset);

asio::awaitable<void> sleep_for(Clock::duration duration);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_CONNECTION_H_
