/*
 * Files each duration into one bucket and one running sum, and copies both out in seconds for the
 * scrape.
 */
#include "metrics/instruments.h"

#include <algorithm>

namespace strov {

void DurationHistogram::observe(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero; cast to unsigned, it would make the sum go backwards.
  const std::int64_t ns = std::max<std::int64_t>(0, duration.count());
  // The first bound at or above the duration: "le" is inclusive.
  const auto bucket = std::lower_bound(duration_bucket_bounds_ns.begin(), duration_bucket_bounds_ns.end(), ns) -
                      duration_bucket_bounds_ns.begin();
  // Exactly 1 ms lands in index 1, one nanosecond more in index 2; past ten seconds the index is
  // 14, the extra last slot.
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

HistogramSnapshot DurationHistogram::snapshot() const {
  HistogramSnapshot snapshot;
  for (std::int64_t bound : duration_bucket_bounds_ns) snapshot.upper_bounds.push_back(static_cast<double>(bound) / 1e9);
  for (const auto& count : counts_) snapshot.counts.push_back(count.load(std::memory_order_relaxed));
  snapshot.sum = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

}  // namespace strov
