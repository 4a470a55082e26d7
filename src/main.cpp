// orvex-strov: accounts and one saved JSON world per account, over HTTP/1.1.
// Configured by its STROV_ environment variables only; of arguments it takes
// --version and --help and refuses any other.

#include <csignal>
#include <iostream>

#include "server/command_line.h"
#include "startup.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = strov::answer_arguments(argc, argv, std::cout, std::cerr)) return *status;
  // A client that vanishes mid-reply must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit must fail like a full disk (the save is
  // refused, the old file kept), not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
#ifdef STROV_TEST_BUFFERED_BYTES
  // A build for tests that fill the buffer budget without gigabytes of uploads.
  return strov::run_server(STROV_TEST_BUFFERED_BYTES);
#else
  return strov::run_server();
#endif
}
