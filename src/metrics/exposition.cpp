/*
 * Appends metric families to one growing string as Prometheus text. append_sample writes every
 * value line: the histogram code goes through it for its buckets, sum and count, so label order,
 * escaping and number format are settled in one place. Nothing is kept between calls, and the
 * sample functions write no header, so a caller appends the family header first and then the
 * samples that belong to it.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace strov {
namespace {

std::string_view type_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

// Label values escape backslash, double quote and line feed; help texts
// only backslash and line feed.
void append_escaped(std::string& out, std::string_view text, bool quote_too) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote_too) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest digits that read back as the same double, without an
    // exponent where they fit (3 for 3.0, 0.0005 rather than 5e-04).
    char digits[64];
    // Fixed notation of a very large or very small double can outgrow the buffer (1e300 takes 301
    // digits). to_chars then reports an error and the plain overload, which may use an exponent,
    // writes the digits afresh.
    auto written = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    if (written.ec != std::errc()) written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
  }
}

void append_labels(std::string& out, Labels labels) {
  if (labels.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += "=\"";
    append_escaped(out, labels[i].value, true);
    out += '"';
  }
  out += '}';
}

}  // namespace

void append_family_header(std::string& out, std::string_view name, MetricType type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  append_escaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type_name(type);
  out += '\n';
}

void append_sample(std::string& out, std::string_view name, Labels labels, double value) {
  out += name;
  append_labels(out, labels);
  out += ' ';
  append_number(out, value);
  out += '\n';
}

void append_histogram(std::string& out, std::string_view name, Labels labels, const HistogramSnapshot& histogram) {
  const std::string bucket_name = std::string(name) + "_bucket";
  std::vector<Label> with_le(labels.begin(), labels.end());
  // The le label stays last and its value is replaced for each bucket. It only views bound_text,
  // so that string has to be filled before the view is taken and left alone until the sample is
  // written.
  with_le.push_back(Label{"le", ""});
  std::string bound_text;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < histogram.upper_bounds.size(); ++i) {
    // Counts of 2, 3 and 1 over the bounds 0.1 and 0.5 come out as 2, 5 and, at +Inf, 6.
    if (i < histogram.counts.size()) cumulative += histogram.counts[i];
    bound_text.clear();
    append_number(bound_text, histogram.upper_bounds[i]);
    with_le.back().value = bound_text;
    append_sample(out, bucket_name, with_le, static_cast<double>(cumulative));
  }
  for (std::size_t i = histogram.upper_bounds.size(); i < histogram.counts.size(); ++i) cumulative += histogram.counts[i];
  with_le.back().value = "+Inf";
  append_sample(out, bucket_name, with_le, static_cast<double>(cumulative));
  append_sample(out, std::string(name) + "_sum", labels, histogram.sum);
  append_sample(out, std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace strov
