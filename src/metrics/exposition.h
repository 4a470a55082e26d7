// The Prometheus text exposition format, version 0.0.4: the lines a scrape
// reads. Callers give names that are valid metric and label names; label
// values and help texts may hold any UTF-8 and are escaped here.

#ifndef STROV_METRICS_EXPOSITION_H_
#define STROV_METRICS_EXPOSITION_H_

#include <span>
#include <string>
#include <string_view>

#include "metrics/instruments.h"

namespace strov {

inline constexpr std::string_view exposition_content_type = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::span<const Label>;

enum class MetricType { counter, gauge, histogram };

// "# HELP <name> <help>" and "# TYPE <name> <type>": once per family, before
// its samples.
void append_family_header(std::string& out, std::string_view name, MetricType type, std::string_view help);

// "<name>{<labels>} <value>"; no braces without labels. Whole numbers are
// written without a fraction, infinities as +Inf and -Inf.
void append_sample(std::string& out, std::string_view name, Labels labels, double value);

// The histogram's "<name>_bucket" lines, cumulative and ending with
// le="+Inf", then "<name>_sum" and "<name>_count" (which equals the +Inf
// bucket), each with `labels` first.
void append_histogram(std::string& out, std::string_view name, Labels labels, const HistogramSnapshot& histogram);

}  // namespace strov

#endif  // STROV_METRICS_EXPOSITION_H_
