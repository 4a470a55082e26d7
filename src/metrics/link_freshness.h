// When the server last heard from its database: the database jobs and their
// link probe (DatabaseJobs) stamp it from pool threads, the readiness check
// on the scrape thread reads it. One atomic: any stamp is as good as another,
// so the latest store wins.

#ifndef STROV_METRICS_LINK_FRESHNESS_H_
#define STROV_METRICS_LINK_FRESHNESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace strov {

// The probe asks the database this often while nothing else does: a
// session read trusts the cache for a second, so a link a second old is
// the freshest anything needs.
inline constexpr std::chrono::milliseconds link_probe_interval{1000};
// A link confirmed this recently counts as up: one probe period, plus two
// of slack, so a probe that waited for a reconnect after a blip (or for a
// slow connection attempt) does not flip readiness; a database that stays
// away shows within these 3 s.
inline constexpr std::chrono::milliseconds link_fresh_for{3000};

class LinkFreshness {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts as confirmed now: start-up has just opened the database.
  LinkFreshness() { confirm(Clock::now()); }

  void confirm(Clock::time_point when) {
    confirmed_at_.store(when.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool fresh(Clock::time_point now) const {
    const Clock::time_point at{Clock::duration(confirmed_at_.load(std::memory_order_relaxed))};
    return now - at <= link_fresh_for;
  }

 private:
  std::atomic<Clock::rep> confirmed_at_{0};
};

}  // namespace strov

#endif  // STROV_METRICS_LINK_FRESHNESS_H_
