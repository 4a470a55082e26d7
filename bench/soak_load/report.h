// The soak's output: a table row every 10 s (printed, and written as
// tab-separated values for the plot), and the summary with the verdict.

#ifndef STROV_BENCH_SOAK_LOAD_REPORT_H_
#define STROV_BENCH_SOAK_LOAD_REPORT_H_

#include <string>
#include <vector>

#include "bench/soak_load/ledger.h"
#include "bench/soak_load/process_reading.h"

namespace soak {

// The server's readings over one interval, taken every 200 ms: one reading
// alone mostly tells how many large bodies were in flight at that instant.
struct Readings {
  long count = 0;
  double rss_kib_sum = 0;
  long rss_kib_max = 0;
  double descriptors_sum = 0;
  long descriptors_max = 0;
  long threads_max = 0;
};

void add_reading(Readings& readings, const ProcessReading& reading);

struct Sample {
  double seconds = 0;  // since the load started
  double rss_mib = 0;  // mean of the interval's readings
  double rss_max_mib = 0;
  double descriptors = 0;  // mean of the interval's readings
  long descriptors_max = 0;
  long threads = 0;  // the interval's most
  double me_p99_ms = 0;  // over the interval that ends here
  long probes = 0;
  double checked_per_s = 0;  // checked exchanges of the load, the probe's apart
  long failures = 0;         // so far
};

Sample sample_of(double seconds, const Readings& readings);

std::string table_header();
std::string table_row(const Sample& sample);
std::string tsv_header();
std::string tsv_row(const Sample& sample);

// The nearest-rank 99th percentile; 0 for none.
double p99(std::vector<double> values);

// Prints the totals by kind, the failures, the second half's trends and the
// verdict; whether the run passed.
bool report_verdict(Ledger& ledger, const std::vector<Sample>& samples, double run_seconds, bool server_died);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_REPORT_H_
