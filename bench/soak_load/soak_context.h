// What every soak client shares: the server's port, the ledger, the
// documents, the stop flag and the next fresh source address for a sign-in.
// One value, made by main and passed by reference; nothing here is global.

#ifndef STROV_BENCH_SOAK_LOAD_SOAK_CONTEXT_H_
#define STROV_BENCH_SOAK_LOAD_SOAK_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "bench/soak_load/connection.h"
#include "bench/soak_load/documents.h"
#include "bench/soak_load/ledger.h"

namespace soak {

struct SoakContext {
  std::uint16_t port = 0;
  Ledger& ledger;
  const Documents& documents;
  const std::atomic<bool>& stopping;
  std::atomic<std::uint32_t>& next_sign_in;  // counts sign-in attempts, for their addresses
  std::atomic<std::uint32_t>& next_limit_round;  // counts rate-limit rounds, for theirs
};

// Signups and logins come from 127.1.0.1 onwards, a different address each
// time, round robin over 65,024 of them: at the soak's rates an address comes
// round again after many minutes, so the limit of 20 attempts per address and
// minute is never what refuses one (the rate-limit round checks it apart).
inline std::uint32_t sign_in_address(SoakContext& soak) {
  const std::uint32_t n = soak.next_sign_in.fetch_add(1) % (254u * 256u);
  return loopback(1, n / 254, 1 + n % 254);
}

// Long-lived clients each keep one address of 127.2.0.0/16, so that none of
// them comes near the cap on connections per client.
inline std::uint32_t client_address(std::uint32_t index) { return loopback(2, index / 254, 1 + index % 254); }

// Each rate-limit round uses an address of 127.3.0.0/16 no one else uses.
inline std::uint32_t limit_round_address(SoakContext& soak) {
  const std::uint32_t n = soak.next_limit_round.fetch_add(1) % (254u * 256u);
  return loopback(3, n / 254, 1 + n % 254);
}

// "<prefix><n>", the clients' user names. (Not `"literal" + std::to_string`:
// GCC 12 takes that for an overlapping copy once inlined, a false -Wrestrict.)
inline std::string numbered(std::string_view prefix, long n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_SOAK_CONTEXT_H_
