// The pass rule for memory and descriptors: over the second half of the run,
// the least-squares line through the samples (each the mean of a 10 s
// interval's readings) may rise by at most 10% of the samples' mean from the
// first of them to the last. A leak rises steadily and fails it; the ups and
// downs of requests in flight hardly move the line.

#ifndef STROV_BENCH_SOAK_LOAD_FLATNESS_H_
#define STROV_BENCH_SOAK_LOAD_FLATNESS_H_

#include <cstddef>
#include <vector>

namespace soak {

inline constexpr double allowed_rise = 0.10;
// Fewer samples than this (a second half under 5 minutes) do not judge
// growth: in 3-minute runs with no trend, the noise alone moved the fit
// through 10 samples by up to 10% of the mean.
inline constexpr std::size_t samples_to_judge = 30;

struct Point {
  double seconds;
  double value;
};

struct Trend {
  std::size_t samples = 0;
  double mean = 0;
  double rise = 0;  // the fitted line's change from the first sample's time to the last's
  double min = 0;
  double max = 0;
  bool judged = false;  // at least samples_to_judge samples
  bool flat = false;    // rise <= allowed_rise * mean
};

Trend trend_of(const std::vector<Point>& points);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_FLATNESS_H_
