/*
 * Fits a least-squares line through timed samples in two passes, first the means and then the sums
 * around them, and compares its rise with the mean.
 */
#include "bench/soak_load/flatness.h"

#include <algorithm>

namespace soak {

Trend trend_of(const std::vector<Point>& points) {
  Trend trend;
  trend.samples = points.size();
  if (points.empty()) return trend;
  double mean_t = 0;
  trend.min = trend.max = points.front().value;
  for (const Point& p : points) {
    mean_t += p.seconds;
    trend.mean += p.value;
    trend.min = std::min(trend.min, p.value);
    trend.max = std::max(trend.max, p.value);
  }
  mean_t /= static_cast<double>(points.size());
  trend.mean /= static_cast<double>(points.size());
  double covariance = 0, variance = 0;
  for (const Point& p : points) {
    covariance += (p.seconds - mean_t) * (p.value - trend.mean);
    variance += (p.seconds - mean_t) * (p.seconds - mean_t);
  }
  // A single sample, or samples all at one time, would give 0/0; they count as level.
  const double slope = variance > 0 ? covariance / variance : 0;
  // Needs the points in time order. Values 100, 110, 120 at 0, 10, 20 s give slope 1 and rise 20,
  // above the 11 allowed for a mean of 110.
  trend.rise = slope * (points.back().seconds - points.front().seconds);
  trend.judged = points.size() >= samples_to_judge;
  trend.flat = trend.rise <= allowed_rise * trend.mean;
  return trend;
}

}  // namespace soak
