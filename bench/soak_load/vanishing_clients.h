// Clients that go away mid-exchange: part of a header block, part of a PUT
// body, part of a world reply, or a request whose reply nobody reads; each
// close a FIN or a reset. A PUT cut short must leave the saved world as it
// was, which the client checks right after.

#ifndef STROV_BENCH_SOAK_LOAD_VANISHING_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_VANISHING_CLIENTS_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "bench/soak_load/soak_context.h"

namespace soak {

// One of the four at random every 100-400 ms; a new 1 or 4 MiB world saved
// whole every tenth time.
asio::awaitable<void> vanishing_client(SoakContext& soak, std::uint32_t index);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_VANISHING_CLIENTS_H_
