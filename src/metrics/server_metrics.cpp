/*
 * Counts a reply under its route and status and times it, or drops both when either is out of
 * range.
 */
#include "metrics/server_metrics.h"

namespace strov {

void HttpMetrics::record_reply(std::size_t route, unsigned status, std::chrono::nanoseconds took) {
  if (route >= route_labels.size() || status < lowest_counted_status ||
      status >= lowest_counted_status + counted_statuses) {
    return;
  }
  replies[route][status - lowest_counted_status].add();
  durations[route].observe(took);
}

}  // namespace strov
