// Whether a login's time tells which names exist: logins with a wrong
// password for an existing account and logins with names that have no
// account, interleaved one at a time (so neither waits behind the other),
// each on a fresh connection from a rotating loopback address so that the
// rate limit never answers instead of the hash. Given the account's session
// cookie, a password change and a delete with a wrong password join them,
// interleaved the same way: each must cost what a wrong login costs. Prints
// the median and the 10th and 90th percentiles of each kind and the ratio of
// each median to the wrong login's.
// Usage: login_timing <port> <existing user> <rounds> [<session cookie>]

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
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <existing user> <rounds> [<session cookie>]\n", argv[0]);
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
  struct Kind {
    const char* name;
    std::vector<double> times;
  };
  std::vector<Kind> kinds = {{"wrong password, existing account", {}}, {"unknown name", {}}};
  if (argc == 5) {
    kinds.push_back({"password change, wrong password", {}});
    kinds.push_back({"delete, wrong password", {}});
  }
  const std::string cookie = argc == 5 ? argv[4] : "";
  const std::string wrong_password = login_request(user, "not the password");
  const std::string wrong_change = strov::bench::signed_in_post(
      "/api/password", cookie, R"({"pass":"not the password","new":"another password"})");
  const std::string wrong_delete =
      strov::bench::signed_in_post("/api/account/delete", cookie, R"({"pass":"not the password"})");
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string unknown_name = login_request("nobody" + std::to_string(round), "not the password");
    // Rotate which goes first, so a drift in the machine's speed falls on all.
    for (std::size_t turn = 0; turn < kinds.size(); ++turn) {
      const std::size_t kind = (turn + static_cast<std::size_t>(round)) % kinds.size();
      const std::string& request =
          kind == 0 ? wrong_password : kind == 1 ? unknown_name : kind == 2 ? wrong_change : wrong_delete;
      const double took = timed_login(source(), port, request);
      if (took < 0) {
        ++failures;
        continue;
      }
      kinds[kind].times.push_back(took);
    }
  }
  for (const Kind& kind : kinds) {
    if (kind.times.empty()) {
      std::fprintf(stderr, "login_timing: no %s was answered 401 (%d failures)\n", kind.name, failures);
      return 1;
    }
  }
  std::printf("%-34s %8s %8s %8s   (ms, %d rounds)\n", "401 after the hash", "median", "p10", "p90", rounds);
  for (const Kind& kind : kinds) print_row(kind.name, kind.times);
  const double reference = percentile(kinds[0].times, 0.5);
  for (std::size_t i = 1; i < kinds.size(); ++i) {
    std::printf("%s / wrong login (medians): %.3f\n", kinds[i].name, percentile(kinds[i].times, 0.5) / reference);
  }
  std::printf("exchanges not answered 401: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
