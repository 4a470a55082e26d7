// What the load has seen: checked exchanges by kind, failures with their
// first descriptions, and the probe's latencies since the last sample. Shared
// by every load thread, so its members are atomic or behind its mutex.

#ifndef STROV_BENCH_SOAK_LOAD_LEDGER_H_
#define STROV_BENCH_SOAK_LOAD_LEDGER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

enum class Kind : std::size_t {
  signup,          // 200 with a session
  signup_taken,    // 409 for a name already signed up
  login,           // 200 with a session
  login_refused,   // 401 for a wrong password
  rate_limited,    // 429 past 20 attempts from one address in a minute
  logout,
  me,              // 200 and 401, the probe's apart
  world_put,       // 200
  world_get,       // 200 with the saved document, or 404 before any save
  put_refused,     // 400 for a document cut short or past 4 MiB
  idle_closed,     // an idle connection closed by the server in its time
  idle_reused,     // a request on a connection kept idle for a while
  slow_put,        // a body sent slowly, then read back
  slow_get,        // a world read slowly
  vanished,        // a client gone mid-request or mid-reply
  probe,           // GET /api/me of the latency probe
  count_
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Kind::count_)> kind_names = {
    "signup",   "signup 409",  "login",       "login 401",   "429",      "logout",    "me",    "PUT",
    "GET",      "PUT 400",     "idle close",  "idle reuse",  "slow PUT", "slow GET",  "vanish", "probe"};

struct Ledger {
  std::array<std::atomic<long>, static_cast<std::size_t>(Kind::count_)> done{};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::vector<std::string> first_failures;  // guarded by mutex
  std::vector<double> probe_ms;             // guarded by mutex; since the last sample
};

void count(Ledger& ledger, Kind kind);

// Counts a failure; `what` names the exchange, `why` how it went wrong.
void fail(Ledger& ledger, std::string_view what, std::string_view why);

// Records one probe latency.
void probe_latency(Ledger& ledger, double milliseconds);

// The probe latencies since the last call.
std::vector<double> take_probe_latencies(Ledger& ledger);

std::vector<std::string> failure_descriptions(Ledger& ledger);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_LEDGER_H_
