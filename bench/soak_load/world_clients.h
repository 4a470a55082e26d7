// Clients that save and load their own worlds of 1 KiB to 4 MiB on one
// keep-alive connection each, and check every load against the last save.

#ifndef STROV_BENCH_SOAK_LOAD_WORLD_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_WORLD_CLIENTS_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "bench/soak_load/soak_context.h"

namespace soak {

// Signs up its own user, then loops: PUT (40%), GET (50%), a PUT cut short
// (5%, 400), a PUT past 4 MiB (2%, 400 and close), logout and login again
// (3%); 20-150 ms between requests.
asio::awaitable<void> world_client(SoakContext& soak, std::uint32_t index);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_WORLD_CLIENTS_H_
