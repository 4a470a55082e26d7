// The soak's output: a table row every 10 s (printed, and written as
// tab-separated values for the plot), and the summary with the verdict.

#ifndef STROV_BENCH_SOAK_LOAD_REPORT_H_
#define STROV_BENCH_SOAK_LOAD_REPORT_H_

#include <string>
#include <vector>

#include "bench/soak_load/ledger.h"
#include "bench/soak_load/process_reading.h"

namespace soak {

struct Sample {
  double seconds = 0;  // since the load started
  ProcessReading server;
  double me_p99_ms = 0;  // over the interval that ends here
  long probes = 0;
  double checked_per_s = 0;  // checked exchanges of the load, the probe's apart
  long failures = 0;         // so far
};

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
