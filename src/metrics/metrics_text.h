// The scrape's whole reply body: every figure of the registry and of the
// process, as Prometheus text exposition.

#ifndef STROV_METRICS_METRICS_TEXT_H_
#define STROV_METRICS_METRICS_TEXT_H_

#include <string>

#include "metrics/process_figures.h"
#include "metrics/server_metrics.h"

namespace strov {

// Reads the registry's atomics only, so any thread may call it at any time.
// Replies by route and status appear once counted; every other family is
// always there, histograms with all their buckets.
std::string metrics_text(const ServerMetrics& metrics, const ProcessFigures& process);

}  // namespace strov

#endif  // STROV_METRICS_METRICS_TEXT_H_
