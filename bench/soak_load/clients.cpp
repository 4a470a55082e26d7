#include "bench/soak_load/clients.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

#include "bench/soak_load/account_clients.h"
#include "bench/soak_load/idle_clients.h"
#include "bench/soak_load/probe.h"
#include "bench/soak_load/slow_clients.h"
#include "bench/soak_load/vanishing_clients.h"
#include "bench/soak_load/world_clients.h"

namespace soak {

namespace {

// A client that ends by an exception is a fault of the soak itself; it is
// reported like a wrong reply, so that it cannot go unseen.
auto report_exception(Ledger& ledger, std::string what) {
  return [&ledger, what](std::exception_ptr thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      fail(ledger, what, std::string("the client ended by an exception: ") + e.what());
    }
  };
}

}  // namespace

void spawn_clients(const Options& options, SoakContext& soak, const std::vector<asio::io_context*>& load,
                   asio::io_context& probe) {
  std::uint32_t index = 0;  // each client's own source address and user
  std::size_t next_context = 0;
  auto spawn = [&](asio::awaitable<void> client, std::string what) {
    asio::co_spawn(*load[next_context++ % load.size()], std::move(client), report_exception(soak.ledger, what));
  };
  asio::co_spawn(probe, probe_client(soak), report_exception(soak.ledger, "probe"));
  spawn(rate_limit_client(soak), "rate-limit client");
  for (int i = 0; i < options.worlds; ++i) spawn(world_client(soak, index++), "world client");
  for (int i = 0; i < options.signups; ++i) spawn(signup_client(soak, index++), "signup client");
  for (int i = 0; i < options.logins; ++i) spawn(login_client(soak, index++), "login client");
  for (int i = 0; i < options.silent; ++i) spawn(idle_client(soak, index++, Idleness::silent), "idle client");
  for (int i = 0; i < options.kept; ++i) spawn(idle_client(soak, index++, Idleness::kept), "idle client");
  for (int i = 0; i < options.reused; ++i) spawn(idle_client(soak, index++, Idleness::reused), "idle client");
  for (int i = 0; i < options.slow_senders; ++i) spawn(slow_sender(soak, index++), "slow sender");
  // Half the slow readers take 4 MiB worlds, half 1 MiB.
  for (int i = 0; i < options.slow_readers; ++i)
    spawn(slow_reader(soak, index++, i % 2 == 0 ? world_sizes.size() - 1 : 3), "slow reader");
  for (int i = 0; i < options.vanishing; ++i) spawn(vanishing_client(soak, index++), "vanishing client");
}

}  // namespace soak
