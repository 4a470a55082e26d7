// Starts every soak client on the load's I/O contexts, round robin, and the
// probe on a context of its own so that the load does not delay its timing.

#ifndef STROV_BENCH_SOAK_LOAD_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_CLIENTS_H_

#include <boost/asio/io_context.hpp>

#include <vector>

#include "bench/soak_load/options.h"
#include "bench/soak_load/soak_context.h"

namespace soak {

void spawn_clients(const Options& options, SoakContext& soak, const std::vector<asio::io_context*>& load,
                   asio::io_context& probe);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_CLIENTS_H_
