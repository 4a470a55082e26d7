// Run timing shared by the benchmarks: each operation is run a number of
// times and summarised by its median, minimum and maximum.

#ifndef STROV_BENCH_TIMING_H_
#define STROV_BENCH_TIMING_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace strov::bench {

struct Summary {
  double median_ms, min_ms, max_ms;
};

inline Summary summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t mid = ms.size() / 2;
  const double median = ms.size() % 2 == 1 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
  return {median, ms.front(), ms.back()};
}

template <typename Operation>
Summary time_runs(int runs, Operation operation) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return summarise(std::move(ms));
}

inline void print_summary(const char* name, int runs, const Summary& s) {
  std::printf("%-28s runs=%d median=%.3f ms min=%.3f ms max=%.3f ms\n", name, runs, s.median_ms, s.min_ms,
              s.max_ms);
}

}  // namespace strov::bench

#endif  // STROV_BENCH_TIMING_H_
