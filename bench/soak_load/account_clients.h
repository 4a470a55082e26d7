// Clients that sign up, log in and log out, and the once-a-minute check of the
// per-address limit on sign-in attempts.

#ifndef STROV_BENCH_SOAK_LOAD_ACCOUNT_CLIENTS_H_
#define STROV_BENCH_SOAK_LOAD_ACCOUNT_CLIENTS_H_

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "bench/soak_load/soak_context.h"

namespace soak {

// New accounts, one after another: signup, me, GET (404), PUT 1 KiB, GET,
// logout, me (401); every fifth name is signed up twice (409).
asio::awaitable<void> signup_client(SoakContext& soak, std::uint32_t index);

// Logins into a few accounts of its own: login, me, logout, me (401); every
// fourth attempt has a wrong password (401).
asio::awaitable<void> login_client(SoakContext& soak, std::uint32_t index);

// Once a minute, 22 wrong-password logins at once from one unused address:
// exactly 20 answered 401 and 2 answered 429 when all fall in one minute.
asio::awaitable<void> rate_limit_client(SoakContext& soak);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_ACCOUNT_CLIENTS_H_
