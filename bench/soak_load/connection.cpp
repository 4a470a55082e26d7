/*
 * Opens, writes to and closes the clients' TCP sockets, as coroutines on the executor of whoever
 * awaits them. connect_to prepares a socket step by step and moves it out in a Connection, which
 * the other functions then take by reference. Failures to connect or write come back as values
 * rather than exceptions, so a caller has to look at the result.
 */
#include "bench/soak_load/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace soak {

namespace {
// Makes an operation yield its error code as the first tuple element instead of throwing it.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Outcome<Connection>> connect_to(std::uint16_t port, ConnectOptions options) {
  // co_await kept out of initialisers: GCC 12 may copy an object built
  // around one bytewise, leaving a string that points into another frame.
  auto executor = co_await asio::this_coro::executor;
  Connection connection{tcp::socket(executor), {}};
  boost::system::error_code error;
  // Each later step runs only while error is clear, so the first failure is the one reported.
  connection.socket.open(tcp::v4(), error);
  if (!error) connection.socket.set_option(tcp::no_delay(true), error);
  // Has to precede the connect, because TCP settles its window scaling in the handshake.
  if (!error && options.receive_buffer != 0)
    connection.socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(options.receive_buffer)),
                                 error);
  // Port 0 leaves the port to the kernel; only the source address is fixed here.
  if (!error && options.source != 0)
    connection.socket.bind(tcp::endpoint(asio::ip::address_v4(options.source), 0), error);
  if (error) co_return failed<Connection>("socket setup: " + error.message());
  auto [connect_error] =
      co_await connection.socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), as_value);
  if (connect_error) {
    co_return failed<Connection>("connect from " + asio::ip::address_v4(options.source).to_string() + ": " +
                                 connect_error.message());
  }
  co_return success(std::move(connection));
}

// The coroutine keeps the view, not the characters, so the caller's text must outlive the write.
asio::awaitable<std::string> write_all(Connection& connection, std::string_view bytes) {
  auto [error, written] = co_await asio::async_write(connection.socket, asio::buffer(bytes), as_value);
  if (error) co_return "write after " + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                       " bytes: " + error.message();
  co_return std::string();
}

asio::awaitable<std::string> write_paced(Connection& connection, std::string_view bytes, std::size_t piece,
                                         Clock::duration pause) {
  // Ten bytes with a piece of 4 go out as 4, 4 and 2, with a pause after the last as well. A piece
  // of 0 would never advance the offset.
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    std::string failure = co_await write_all(connection, bytes.substr(offset, std::min(piece, bytes.size() - offset)));
    if (!failure.empty()) co_return failure;
    co_await sleep_for(pause);
  }
  co_return std::string();
}

void close_connection(Connection& connection, bool reset) {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close drop unsent data and send a reset; it must be set
  // before the close.
  if (reset) connection.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  connection.socket.close(ignored);
  // Bytes left from this connection must not be taken for the start of a later reply.
  connection.pending.clear();
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(as_value);
}

}  // namespace soak
