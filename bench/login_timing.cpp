// Whether a login's time tells which names exist: logins with a wrong
// password for an existing account and logins with names that have no
// account, interleaved one at a time (so neither waits behind the other),
// each on a fresh connection from a rotating loopback address so that the
// rate limit never answers instead of the hash. Prints the median and the
// 10th and 90th percentiles of each kind and the ratio of the medians.
// Usage: login_timing <port> <existing user> <rounds>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/api_requests.h"
#include "bench/loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

using strov::bench::login_request;

// Milliseconds from the connection to the whole reply; negative when the
// exchange failed or the reply was not the 401 of a failed login.
double timed_login(std::uint32_t source, std::uint16_t port, const std::string& request) {
  const Clock::time_point started = Clock::now();
  const int fd = strov::bench::connect_from(source, port, 10);
  if (fd < 0) return -1;
  std::string reply;
  if (strov::bench::send_all(fd, request.data(), request.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return reply.starts_with("HTTP/1.1 401") ? took : -1;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5)];
}

void print_row(const char* kind, const std::vector<double>& times) {
  std::printf("%-34s %8.2f %8.2f %8.2f\n", kind, percentile(times, 0.5), percentile(times, 0.1),
              percentile(times, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <existing user> <rounds>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string user = argv[2];
  const int rounds = std::atoi(argv[3]);
  if (port == 0 || rounds < 1) {
    std::fprintf(stderr, "login_timing: bad arguments\n");
    return 2;
  }

  // 127.0.0.2 to 127.0.0.250 in turn: at most 20 attempts a minute each.
  std::uint32_t next_source = 0;
  auto source = [&next_source] { return (127u << 24) + 2 + next_source++ % 249; };
  const std::string wrong_password = login_request(user, "not the password");
  std::vector<double> wrong, unknown;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string unknown_name = login_request("nobody" + std::to_string(round), "not the password");
    // Alternate which goes first, so a drift in the machine's speed falls on both.
    for (int turn = 0; turn < 2; ++turn) {
      const bool wrong_turn = (turn == 0) == (round % 2 == 0);
      const double took = timed_login(source(), port, wrong_turn ? wrong_password : unknown_name);
      if (took < 0) {
        ++failures;
        continue;
      }
      (wrong_turn ? wrong : unknown).push_back(took);
    }
  }
  if (wrong.empty() || unknown.empty()) {
    std::fprintf(stderr, "login_timing: no login was answered 401 (%d failures)\n", failures);
    return 1;
  }
  std::printf("%-34s %8s %8s %8s   (ms, %d rounds)\n", "login", "median", "p10", "p90", rounds);
  print_row("wrong password, existing account", wrong);
  print_row("unknown name", unknown);
  std::printf("unknown / wrong (medians): %.3f; exchanges not answered 401: %d\n",
              percentile(unknown, 0.5) / percentile(wrong, 0.5), failures);
  return failures == 0 ? 0 : 1;
}
