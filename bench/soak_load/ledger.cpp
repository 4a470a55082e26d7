#include "bench/soak_load/ledger.h"

#include <chrono>
#include <cstdio>

namespace soak {

namespace {
// Enough to see every kind of failure, not so many that one repeated failure
// buries the table.
constexpr std::size_t kept_failures = 20;
}  // namespace

void count(Ledger& ledger, Kind kind) { ledger.done[static_cast<std::size_t>(kind)].fetch_add(1); }

void fail(Ledger& ledger, std::string_view what, std::string_view why) {
  ledger.failures.fetch_add(1);
  std::string line(what);
  line += ": ";
  line += why;
  std::lock_guard lock(ledger.mutex);
  if (ledger.first_failures.size() < kept_failures) {
    // Printed as it happens too, so a long run shows its first failure at once.
    std::fprintf(stderr, "soak: FAILED %s\n", line.c_str());
    ledger.first_failures.push_back(std::move(line));
  }
}

void probe_latency(Ledger& ledger, double milliseconds) {
  std::lock_guard lock(ledger.mutex);
  ledger.probe_ms.push_back(milliseconds);
}

std::vector<double> take_probe_latencies(Ledger& ledger) {
  std::lock_guard lock(ledger.mutex);
  std::vector<double> taken;
  taken.swap(ledger.probe_ms);
  return taken;
}

std::vector<std::string> failure_descriptions(Ledger& ledger) {
  std::lock_guard lock(ledger.mutex);
  return ledger.first_failures;
}

}  // namespace soak
