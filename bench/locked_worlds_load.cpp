// The load of bench/locked_worlds: a victim's login and uncached GET
// /api/me on server A, first on a quiet server (the reference), then while
// another session holds the worlds table locked (as VACUUM FULL or a
// migration takes it) and one client (the hog) keeps 64 world GETs in
// flight on A. Each /api/me carries a session opened on server B, so A has
// it in no cache and must look it up in the database.
//
// Usage: locked_worlds_load <port A> <port B> <database URL> [rounds]
// Prints one line per phase and step: median and slowest, and the statuses.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_requests.h"
#include "bench/loopback_socket.h"
#include "bench/timing.h"
#include "pg/connection.h"
#include "pg/statement.h"

namespace strov::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWorldGets = 64;
constexpr int kWait = 120;  // seconds a reply may take before it counts as none

// Each login its own source address: the attempt limit counts per client.
std::uint32_t address(std::uint32_t block, std::uint32_t n) { return (127u << 24) | (block << 16) | (n + 1); }

WireReply exchange(std::uint32_t source, std::uint16_t port, const std::string& request) {
  const int fd = connect_from(source, port, kWait);
  if (fd < 0) return {};
  WireReply reply = send_all(fd, request.data(), request.size()) ? read_reply(fd) : WireReply{};
  ::close(fd);
  return reply;
}

std::string signup_request(const std::string& user, const std::string& password) {
  std::string request = login_request(user, password);
  return request.replace(request.find("/api/login"), 10, "/api/signup");
}

std::string with_cookie(const std::string& method, const std::string& target, const std::string& cookie,
                        const std::string& body = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nCookie: " + cookie +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Step {
  std::vector<double> ms;
  std::map<int, int> statuses;
};

void print_step(const char* phase, const char* step, const Step& s) {
  const Summary summary = summarise(s.ms);
  std::printf("%-8s %-8s median=%8.1f ms slowest=%8.1f ms statuses:", phase, step, summary.median_ms,
              summary.max_ms);
  for (auto [status, n] : s.statuses) std::printf(" %dx%d", n, status);
  std::printf("\n");
}

// The victim's logins on A and lookups on A of sessions opened on B.
// Rounds a second apart, so that the locked phase spans the world reads'
// statement timeouts and the queue's deadlines, not only its first moment.
void measure(const char* phase, std::uint16_t a, const std::vector<std::string>& elsewhere, std::uint32_t& next_login,
             int rounds) {
  Step logins, lookups;
  for (int i = 0; i < rounds; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    auto sent = Clock::now();
    WireReply login = exchange(address(41, next_login++), a, login_request("victim", "victim-pass"));
    logins.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    ++logins.statuses[login.status];
    sent = Clock::now();
    WireReply me = exchange(address(42, 0), a, with_cookie("GET", "/api/me", elsewhere.at(i)));
    lookups.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    ++lookups.statuses[me.status];
  }
  print_step(phase, "login", logins);
  print_step(phase, "/api/me", lookups);
}

int run(std::uint16_t a, std::uint16_t b, const std::string& url, int rounds) {
  const WireReply hog = exchange(address(43, 0), a, signup_request("hog", "hog-pass"));
  const WireReply victim = exchange(address(41, 0), a, signup_request("victim", "victim-pass"));
  if (hog.status != 200 || victim.status != 200) {
    std::fprintf(stderr, "signups failed: %d %d\n", hog.status, victim.status);
    return 1;
  }
  if (exchange(address(43, 0), a, with_cookie("PUT", "/api/world", hog.cookie, "{\"level\":1}")).status != 200) {
    std::fprintf(stderr, "the hog's save failed\n");
    return 1;
  }
  std::vector<std::string> elsewhere;
  for (int i = 0; i < 2 * rounds; ++i) {
    WireReply opened = exchange(address(44, static_cast<std::uint32_t>(i)), b, login_request("victim", "victim-pass"));
    if (opened.status != 200) {
      std::fprintf(stderr, "a login on B failed: %d\n", opened.status);
      return 1;
    }
    elsewhere.push_back(opened.cookie);
  }
  std::uint32_t next_login = 1;
  measure("quiet", a, {elsewhere.begin(), elsewhere.begin() + rounds}, next_login, rounds);

  pg::Connected holder = pg::connect_database(url);
  if (!holder.connection) {
    std::fprintf(stderr, "can't connect: %s\n", holder.error.c_str());
    return 1;
  }
  pg::run_statement(*holder.connection, "BEGIN");
  const pg::StatementResult locked = pg::run_statement(*holder.connection, "LOCK TABLE worlds IN ACCESS EXCLUSIVE MODE");
  if (!locked.ok()) {
    std::fprintf(stderr, "can't lock: %s\n", locked.error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<int, int> hog_statuses;
  std::vector<std::thread> gets;
  for (int i = 0; i < kWorldGets; ++i) {
    gets.emplace_back([&] {
      while (!stop) {
        const int status = exchange(address(43, 0), a, with_cookie("GET", "/api/world", hog.cookie)).status;
        std::lock_guard lock(mutex);
        ++hog_statuses[status];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the GETs are queued and stuck on the lock
  measure("locked", a, {elsewhere.begin() + rounds, elsewhere.end()}, next_login, rounds);
  stop = true;
  for (std::thread& get : gets) get.join();
  pg::run_statement(*holder.connection, "COMMIT");
  std::printf("hog's world GETs while locked:");
  for (auto [status, n] : hog_statuses) std::printf(" %dx%d", n, status);
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace strov::bench

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port A> <port B> <database URL> [rounds]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, through a pipe too
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  return strov::bench::run(static_cast<std::uint16_t>(std::atoi(argv[1])), static_cast<std::uint16_t>(std::atoi(argv[2])),
                           argv[3], rounds);
}
