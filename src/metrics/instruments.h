// The instruments the server keeps figures in: counters, gauges and
// histograms of durations. Each is a handful of atomics that any thread
// updates with relaxed order and the scrape reads at any moment: an update
// takes no lock and orders nothing else, so one scrape may see one figure a
// step ahead of another, never a torn value.

#ifndef STROV_METRICS_INSTRUMENTS_H_
#define STROV_METRICS_INSTRUMENTS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace strov {

// Only ever goes up.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down, or is published whole by its one writer.
class Gauge {
 public:
  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A histogram's figures at one moment: per-bucket counts, not cumulative,
// with one more count than bounds (the bucket past the last bound).
struct HistogramSnapshot {
  std::vector<double> upper_bounds;  // ascending
  std::vector<std::uint64_t> counts;
  double sum = 0;
};

// Upper bounds of every duration histogram, in nanoseconds: from half a
// millisecond (a cached reply) to ten seconds (a save behind a stalled disk).
inline constexpr std::array<std::int64_t, 14> duration_bucket_bounds_ns = {
    500'000,     1'000'000,   2'500'000,   5'000'000,     10'000'000,    25'000'000,    50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// Durations in fixed buckets. The sum is kept in whole nanoseconds, so
// adding to it is one integer add.
class DurationHistogram {
 public:
  void observe(std::chrono::nanoseconds duration);
  HistogramSnapshot snapshot() const;  // bounds in seconds

 private:
  std::array<std::atomic<std::uint64_t>, duration_bucket_bounds_ns.size() + 1> counts_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

}  // namespace strov

#endif  // STROV_METRICS_INSTRUMENTS_H_
