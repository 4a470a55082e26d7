// The soak load's command line: where the server is, how long to run, and how
// many clients of each kind.

#ifndef STROV_BENCH_SOAK_LOAD_OPTIONS_H_
#define STROV_BENCH_SOAK_LOAD_OPTIONS_H_

#include <cstdint>
#include <string>

#include "bench/soak_load/outcome.h"

namespace soak {

struct Options {
  std::uint16_t port = 0;
  int server_pid = 0;
  int seconds = 0;
  std::string samples_file;  // the table as tab-separated values, for the plot
  int threads = 4;           // load threads, the probe's apart
  int worlds = 16;
  int signups = 2;
  int logins = 2;
  int silent = 48;
  int kept = 48;
  int reused = 24;
  int slow_senders = 4;
  int slow_readers = 4;
  int vanishing = 4;
};

inline constexpr const char* usage =
    "usage: soak_load <port> <server pid> <seconds> <samples file> [name=count ...]\n"
    "  names: threads worlds signups logins silent kept reused slow_senders slow_readers vanishing\n";

Outcome<Options> parse_options(int argc, char** argv);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_OPTIONS_H_
