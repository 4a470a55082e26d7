// Times the two password operations at the server's fixed settings:
// making a record and checking a password against a real record.
// Usage: password_hash_bench [runs]   (default 15)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accounts/password_hash.h"

namespace {

struct Summary {
  double median_ms, min_ms, max_ms;
};

template <typename Operation>
Summary time_runs(int runs, Operation operation) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const std::size_t mid = ms.size() / 2;
  const double median = ms.size() % 2 == 1 ? ms[mid] : (ms[mid - 1] + ms[mid]) / 2;
  return {median, ms.front(), ms.back()};
}

void print(const char* name, int runs, const Summary& s) {
  std::printf("%-22s runs=%d median=%.2f ms min=%.2f ms max=%.2f ms\n", name, runs, s.median_ms, s.min_ms,
              s.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (runs < 1 || runs > 10000) {
    std::fprintf(stderr, "usage: %s [runs 1..10000]\n", argv[0]);
    return 2;
  }
  const std::string password = "correct horse battery";

  // One untimed call first, so the figures leave out the process's first
  // touch of the allocator and a CPU still at idle clock.
  std::string record = strov::make_password_record(password);
  const Summary make = time_runs(runs, [&] { record = strov::make_password_record(password); });

  bool all_matched = true;
  const Summary check = time_runs(runs, [&] { all_matched &= strov::check_password(password, record); });
  if (!all_matched) {
    std::fprintf(stderr, "check_password refused its own record\n");
    return 1;
  }

  print("make_password_record", runs, make);
  print("check_password", runs, check);
  return 0;
}
