/*
 * Condenses process readings into samples, formats them as rows and decides whether the run
 * passed. add_reading gathers an interval's readings and sample_of turns them into a Sample, to
 * which main adds latency, rate and failures before the row functions print it. report_verdict
 * comes last, after main has joined the load threads, so the ledger's totals no longer move while
 * it reads them.
 */
#include "bench/soak_load/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/soak_load/flatness.h"

namespace soak {

namespace {

// The values pass through C varargs, so each must have the exact type its conversion names. Lines
// over 255 characters are cut.
std::string format(const char* pattern, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}

// Prints the trend of one reading over the second half; false when it was
// judged and is not flat.
bool report_trend(const char* what, const char* unit, const std::vector<Sample>& samples, double from_seconds,
                  double (*value)(const Sample&)) {
  std::vector<Point> points;
  for (const Sample& sample : samples) {
    if (sample.seconds > from_seconds) points.push_back({sample.seconds, value(sample)});
  }
  const Trend trend = trend_of(points);
  // The conditional divisors print 0 where a ratio has no positive base. A rise of 5 MiB on a mean
  // of 200 MiB shows as +2.5%.
  std::printf("%-12s second half: %zu samples, mean %.1f %s, min %.1f, max %.1f (max/min %.3f), "
              "fitted rise %+.1f %s = %+.1f%% of the mean (at most %+.0f%%): %s\n",
              what, trend.samples, trend.mean, unit, trend.min, trend.max, trend.min > 0 ? trend.max / trend.min : 0.0,
              trend.rise, unit, trend.mean > 0 ? 100 * trend.rise / trend.mean : 0.0, 100 * allowed_rise,
              !trend.judged ? "not judged (a run of 10 minutes or more judges growth)"
                            : (trend.flat ? "flat" : "GROWING"));
  // A run too short to be judged can't fail on growth, only for the other reasons.
  return !trend.judged || trend.flat;
}

}  // namespace

// Sums feed the means, and the maxima are kept beside them so that a brief peak isn't averaged
// away.
void add_reading(Readings& readings, const ProcessReading& reading) {
  ++readings.count;
  readings.rss_kib_sum += static_cast<double>(reading.rss_kib);
  readings.rss_kib_max = std::max(readings.rss_kib_max, reading.rss_kib);
  readings.descriptors_sum += static_cast<double>(reading.descriptors);
  readings.descriptors_max = std::max(readings.descriptors_max, reading.descriptors);
  readings.threads_max = std::max(readings.threads_max, reading.threads);
}

Sample sample_of(double seconds, const Readings& readings) {
  Sample sample;
  sample.seconds = seconds;
  // An interval without readings, possible when the sampler is already past its due time, gives
  // zeros and not 0/0.
  const double count = static_cast<double>(std::max(readings.count, 1L));
  // Readings of 102400 and 204800 KiB give a mean of 150 MiB and a maximum of 200 MiB.
  sample.rss_mib = readings.rss_kib_sum / count / 1024;
  sample.rss_max_mib = static_cast<double>(readings.rss_kib_max) / 1024;
  sample.descriptors = readings.descriptors_sum / count;
  sample.descriptors_max = readings.descriptors_max;
  sample.threads = readings.threads_max;
  return sample;
}

std::string table_header() {
  return "    time   RSS MiB  RSS max     fds  fds max  threads  me p99 ms  probes  checked/s  failures";
}

std::string table_row(const Sample& s) {
  // Rounded before the split, so 59.9 s shows as 1:00. Minutes run on past an hour: 3600 s is
  // 60:00.
  const int whole = static_cast<int>(std::lround(s.seconds));
  return format("%5d:%02d %9.1f %8.1f %7.1f %8ld %8ld %10.2f %7ld %10.0f %9ld", whole / 60, whole % 60, s.rss_mib,
                s.rss_max_mib, s.descriptors, s.descriptors_max, s.threads, s.me_p99_ms, s.probes, s.checked_per_s,
                s.failures);
}

std::string tsv_header() {
  return "# seconds\trss_mib\trss_max_mib\tfds\tfds_max\tthreads\tme_p99_ms\tprobes\tchecked_per_s\tfailures";
}

// The fields must keep the order of tsv_header, which names the columns.
std::string tsv_row(const Sample& s) {
  return format("%.0f\t%.2f\t%.2f\t%.1f\t%ld\t%ld\t%.3f\t%ld\t%.1f\t%ld", s.seconds, s.rss_mib, s.rss_max_mib,
                s.descriptors, s.descriptors_max, s.threads, s.me_p99_ms, s.probes, s.checked_per_s, s.failures);
}

// Takes a copy because it sorts.
double p99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For 250 values the rank is ceil(247.5) = 248, which is index 247; for 50 values it is 50, the
  // largest.
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

bool report_verdict(Ledger& ledger, const std::vector<Sample>& samples, double run_seconds, bool server_died) {
  std::printf("\nchecked exchanges by kind (total, per second):\n");
  for (std::size_t i = 0; i < kind_names.size(); ++i) {
    const long total = ledger.done[i].load();
    // The index serves both arrays, so kind_names must follow the order of Kind. The copy into a
    // string supplies the terminator that %s needs and a string_view doesn't promise.
    std::printf("  %-11s %9ld  %8.2f/s\n", std::string(kind_names[i]).c_str(), total, total / run_seconds);
  }
  const long failures = ledger.failures.load();
  std::printf("\nfailed exchanges: %ld\n", failures);
  for (const std::string& line : failure_descriptions(ledger)) std::printf("  %s\n", line.c_str());
  // The ledger counts every failure but keeps 20 descriptions, so 35 failures print 20 lines and
  // this one.
  if (failures > static_cast<long>(failure_descriptions(ledger).size())) std::printf("  ... (only the first shown)\n");
  std::printf("\n");
  // Half of the planned length, not of the time reached: a server that dies 200 s into a 600 s run
  // leaves no samples past 300 s.
  const double half = run_seconds / 2;
  // Both trends are worked out before either is judged, so both lines are printed even when memory
  // fails.
  const bool memory_flat = report_trend("memory", "MiB", samples, half, [](const Sample& s) { return s.rss_mib; });
  const bool descriptors_flat =
      report_trend("descriptors", "fds", samples, half, [](const Sample& s) { return s.descriptors; });
  std::vector<std::string> reasons;
  // One reason is enough to fail the run, even a single failed exchange.
  if (server_died) reasons.push_back("the server died");
  if (failures > 0) reasons.push_back(std::to_string(failures) + " exchanges failed");
  if (!memory_flat) reasons.push_back("memory is not flat over the second half");
  if (!descriptors_flat) reasons.push_back("descriptors are not flat over the second half");
  if (reasons.empty()) {
    std::printf("\nsoak PASSED\n");
    return true;
  }
  std::printf("\nsoak FAILED:");
  for (std::size_t i = 0; i < reasons.size(); ++i) std::printf("%s %s", i ? ";" : "", reasons[i].c_str());
  std::printf("\n");
  return false;
}

}  // namespace soak
