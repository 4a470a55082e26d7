// The latency probe: GET /api/me every 10 ms on one keep-alive connection
// from 127.0.0.1, each reply checked and its time recorded in the ledger.

#ifndef STROV_BENCH_SOAK_LOAD_PROBE_H_
#define STROV_BENCH_SOAK_LOAD_PROBE_H_

#include <boost/asio/awaitable.hpp>

#include "bench/soak_load/soak_context.h"

namespace soak {

asio::awaitable<void> probe_client(SoakContext& soak);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_PROBE_H_
