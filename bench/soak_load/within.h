// The template behind soak::within (included by http_wire.h).

#ifndef STROV_BENCH_SOAK_LOAD_WITHIN_H_
#define STROV_BENCH_SOAK_LOAD_WITHIN_H_

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

namespace soak {

// Races the work against a timer; the first to finish cancels the other. A failed Outcome also
// counts as finished and is passed on at once.
template <class T>
asio::awaitable<Outcome<T>> within(Clock::duration limit, asio::awaitable<Outcome<T>> work) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (std::move(work) || sleep_for(limit));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  // Whole seconds, rounded down: a limit of 1,500 ms reads "1 s".
  co_return failed<T>("nothing within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
}

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_WITHIN_H_
