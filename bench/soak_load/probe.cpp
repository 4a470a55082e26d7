/*
 * Measures how quickly the server answers one small signed-in request while the rest of the load
 * runs. It signs up until that works, then repeats the same GET through one Client and leaves the
 * times in the ledger, from which main takes them for each sample.
 */
#include "bench/soak_load/probe.h"

#include <algorithm>

#include "bench/soak_load/api_calls.h"
#include "bench/soak_load/checks.h"

namespace soak {

asio::awaitable<void> probe_client(SoakContext& soak) {
  constexpr auto period = 10ms;
  const std::string user = "probe";
  std::string cookie;
  while (!soak.stopping) {
    auto signed_up = co_await sign_up(soak, user, "soak-pass-probe");
    if (signed_up) {
      cookie = *signed_up;
      break;
    }
    fail(soak.ledger, "signup", signed_up.failure);
    co_await sleep_for(1s);
  }
  const std::string request = make_request("GET", "/api/me", cookie_line(cookie), "");
  const std::string body = user_body(user);
  Client client{loopback(0, 0, 1), std::nullopt};
  auto next = Clock::now();
  while (!soak.stopping) {
    const auto start = Clock::now();
    auto reply = co_await call(soak, client, request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The clock was read before this check, and a wrong reply leaves no latency.
    if (expect_reply(soak, Kind::probe, "probe", reply, 200, body)) probe_latency(soak.ledger, ms);
    // A steady rate: no burst to catch up after a slow reply.
    next = std::max(next + period, Clock::now());
    // A 3 ms reply leaves about 7 ms to wait; after a 25 ms reply the next request follows at
    // once.
    co_await sleep_for(next - Clock::now());
  }
}

}  // namespace soak
