// Clients that take their time: one sends a world body a few KiB at a time,
// another reads a large world through a small receive buffer.

#ifndef STROV_BENCH_SOAK_LOAD_SLOW_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_SLOW_CLIENTS_H_

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>

#include "bench/soak_load/soak_context.h"

namespace soak {

// PUTs a 128 KiB world in 4 KiB pieces every 200 ms (about 6.5 s), every
// other time after waiting for 100 Continue, then reads it back.
asio::awaitable<void> slow_sender(SoakContext& soak, std::uint32_t index);

// GETs its world of world_sizes[size_index] bytes 16 KiB at a time every
// 50 ms (4 MiB in about 13 s) and compares it; saves a new one every fifth
// time.
asio::awaitable<void> slow_reader(SoakContext& soak, std::uint32_t index, std::size_t size_index);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_SLOW_CLIENTS_H_
