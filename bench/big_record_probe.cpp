// What a login to an account with a costly password record does to other
// clients' new connections: logs in `logins` times, one after another, each
// from its own loopback address, and while each login runs, opens a fresh
// connection every 10 ms from 127.0.0.100 for a GET /api/me (signed out:
// the reply needs no cookie) and times it from connect() to the reply's end.
// Before each login the server is left quiet for 1.5 s, so it trims its
// heaps as after any burst; the probes begin 100 ms into the login, once its
// hash has begun to take its memory.
// Then the same probes for two seconds with no login running, as the
// reference; a fresh server's first connections are thus among those timed
// during the first login. Prints one line per login and the totals.
// Usage: big_record_probe <port> <user> <password> <logins>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_requests.h"
#include "bench/loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t loopback(int last) { return (127u << 24) | static_cast<std::uint32_t>(last); }

// Sends `request` on a fresh connection from `source` and reads to the end;
// the reply's status (0 when the exchange failed) and the milliseconds taken.
struct Exchange {
  int status = 0;
  double ms = 0;
};

Exchange exchange(std::uint32_t source, std::uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  Exchange result;
  int fd = strov::bench::connect_from(source, port, 30);
  if (fd >= 0) {
    if (strov::bench::send_all(fd, request.data(), request.size())) {
      std::string reply;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
      if (reply.size() > 12 && reply.compare(0, 5, "HTTP/") == 0) result.status = std::atoi(reply.c_str() + 9);
    }
    ::close(fd);
  }
  result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

const std::string me_request = "GET /api/me HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

struct Summary {
  std::size_t probes = 0;
  std::size_t failed = 0;
  double median = 0;
  double p99 = 0;
  double max = 0;
};

Summary summarise(std::vector<Exchange> probes) {
  Summary s;
  s.probes = probes.size();
  if (probes.empty()) return s;
  std::vector<double> ms;
  for (const Exchange& e : probes) {
    if (e.status == 0) ++s.failed;
    ms.push_back(e.ms);
  }
  std::sort(ms.begin(), ms.end());
  s.median = ms[ms.size() / 2];
  s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  s.max = ms.back();
  return s;
}

// Probes every 10 ms until `done` is set (or, with no flag, for `seconds`).
std::vector<Exchange> probe_while(std::uint16_t port, const std::atomic<bool>& done) {
  std::vector<Exchange> probes;
  auto due = Clock::now();
  while (!done.load()) {
    probes.push_back(exchange(loopback(100), port, me_request));
    due += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(due);
  }
  return probes;
}

void print(const char* label, const Summary& s) {
  std::printf("%-14s probes %4zu  failed %zu  median %7.2f ms  p99 %8.2f ms  max %8.2f ms\n", label, s.probes, s.failed,
              s.median, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <user> <password> <logins>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int logins = std::atoi(argv[4]);
  if (port == 0 || logins < 1 || logins > 90) {
    std::fprintf(stderr, "big_record_probe: bad arguments\n");
    return 2;
  }
  const std::string login_request = strov::bench::login_request(argv[2], argv[3]);

  std::vector<Exchange> all;
  for (int i = 0; i < logins; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::atomic<bool> done{false};
    Exchange login;
    std::thread login_thread([&] {
      login = exchange(loopback(2 + i), port, login_request);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Exchange> probes = probe_while(port, done);
    login_thread.join();
    all.insert(all.end(), probes.begin(), probes.end());
    char label[32];
    std::snprintf(label, sizeof label, "login %d", i + 1);
    std::printf("%s: %d in %.0f ms; ", label, login.status, login.ms);
    print("during it", summarise(std::move(probes)));
  }
  print("all logins", summarise(std::move(all)));
  {
    std::atomic<bool> done{false};
    std::thread timer([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      done = true;
    });
    print("no login", summarise(probe_while(port, done)));
    timer.join();
  }

  return 0;
}
