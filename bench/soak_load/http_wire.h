// HTTP/1.1 as the soak load speaks it: requests built whole, replies read
// whole (Content-Length or chunked, interim 1xx replies reported apart), at
// full speed or paced like a slow reader.

#ifndef STROV_BENCH_SOAK_LOAD_HTTP_WIRE_H_
#define STROV_BENCH_SOAK_LOAD_HTTP_WIRE_H_

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/soak_load/connection.h"
#include "bench/soak_load/outcome.h"

namespace soak {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closes = false;  // the server ends the connection after it

  // The first field of that name (compared without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// How a reply is read: at most `bytes_per_read` per read, `pause` after each.
struct ReadPace {
  std::size_t bytes_per_read = 64 * 1024;
  Clock::duration pause{};
};

// "<method> <target> HTTP/1.1", Host, the given header lines (each ending in
// CRLF), Content-Length when there is a body or the method sends one.
std::string make_request(std::string_view method, std::string_view target, std::string_view header_lines,
                         std::string_view body);

// The next final reply; interim replies before it are skipped.
asio::awaitable<Outcome<Reply>> read_reply(Connection& connection, ReadPace pace = {});

// The next reply head only, for a client that waits for 100 Continue.
asio::awaitable<Outcome<Reply>> read_head(Connection& connection);

// `work`, or a failure once `limit` has passed without it finishing.
template <class T>
asio::awaitable<Outcome<T>> within(Clock::duration limit, asio::awaitable<Outcome<T>> work);

}  // namespace soak

#include "bench/soak_load/within.h"

#endif  // STROV_BENCH_SOAK_LOAD_HTTP_WIRE_H_
