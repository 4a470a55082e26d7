// Times the two password operations at the server's fixed settings:
// making a record and checking a password against a real record.
// Usage: password_hash_bench [runs]   (default 15)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/password_hash.h"
#include "bench/timing.h"

using strov::bench::print_summary;
using strov::bench::Summary;
using strov::bench::time_runs;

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

  print_summary("make_password_record", runs, make);
  print_summary("check_password", runs, check);
  return 0;
}
