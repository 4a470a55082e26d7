// Secrets come from the kernel's random source and nowhere else.

#ifndef STROV_OS_RANDOM_BYTES_H_
#define STROV_OS_RANDOM_BYTES_H_

#include <array>
#include <cstdint>

namespace strov {

using RandomBytes32 = std::array<std::uint8_t, 32>;

// 32 bytes from getrandom(2), for session tokens and password salts. A failing
// source leaves nothing safe to hand out, so it is fatal ("os rng").
RandomBytes32 random_bytes_32();

}  // namespace strov

#endif  // STROV_OS_RANDOM_BYTES_H_
