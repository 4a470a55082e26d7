// Connections that sit idle: silent ones the server must close after its
// header deadline, kept-alive ones it must close after its idle timeout, and
// ones whose next request after a long pause must still be answered.

#ifndef STROV_BENCH_SOAK_LOAD_IDLE_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_IDLE_CLIENTS_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "bench/soak_load/soak_context.h"

namespace soak {

enum class Idleness {
  silent,    // connects and sends nothing: closed 10 s after it was accepted
  kept,      // one ping, then nothing: closed 30 s after the reply
  reused,    // pings with 5-24 s pauses on one connection: each answered
};

// Starts after a random delay of up to 30 s so that the connections do not
// all open and close together.
asio::awaitable<void> idle_client(SoakContext& soak, std::uint32_t index, Idleness idleness);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_IDLE_CLIENTS_H_
