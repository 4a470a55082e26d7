// The write load of bench/database_scaling's failover table: closed-loop
// clients, each saving its own user's world over one keep-alive connection
// (reopened after a failed exchange) to the servers in turn by client, the
// document `{"n":<k>}` with k counting that client's saves up from 1. Prints
// the longest gap between two answered (200) saves of all clients together,
// with its ends in Unix milliseconds, and each client's last acknowledged k,
// so that the caller can check that no acknowledged save was lost.
//
// Usage: failover_writes <port>[,<port>...] <seconds> <cookie>[,<cookie>...]   (one client per cookie)
// Prints: "saves <n>, statuses <status>=<count> ..., longest gap <ms> ms from <unix ms> to <unix ms>"
//         then one line "acked <client> <k>" per client (k = 0: none acknowledged).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/comma_list.h"
#include "bench/loopback_socket.h"

namespace {

using SystemClock = std::chrono::system_clock;

// One reply with a Content-Length body; its status, or 0 when the exchange failed.
int read_reply(int fd, std::string& pending) {
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t field = pending.find("Content-Length: ");
      if (field != std::string::npos && field < head_end) length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
      if (pending.size() >= head_end + 4 + length) {
        const int status = pending.size() > 12 ? std::atoi(pending.c_str() + 9) : 0;
        pending.erase(0, head_end + 4 + length);
        return status;
      }
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port>[,<port>...] <seconds> <cookie>[,<cookie>...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> ports = strov::bench::split_commas(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const std::vector<std::string> cookies = strov::bench::split_commas(argv[3]);
  if (ports.empty() || cookies.empty() || seconds < 1) {
    std::fprintf(stderr, "failover_writes: bad arguments\n");
    return 2;
  }

  std::mutex mutex;
  std::vector<long long> answered_at;  // Unix ms of every 200
  std::map<int, long> statuses;
  std::vector<long> acked(cookies.size(), 0);
  const long long end = unix_ms() + seconds * 1000LL;
  std::vector<std::thread> threads;
  for (std::size_t client = 0; client < cookies.size(); ++client) {
    threads.emplace_back([&, client] {
      const auto port = static_cast<std::uint16_t>(std::atoi(ports[client % ports.size()].c_str()));
      std::vector<long long> mine;
      std::map<int, long> my_statuses;
      int fd = -1;
      std::string pending;
      long next = 1;
      while (unix_ms() < end) {
        if (fd < 0) fd = strov::bench::connect_from(0, port, 10);
        int status = 0;
        if (fd >= 0) {
          const std::string body = "{\"n\":" + std::to_string(next) + "}";
          const std::string text = "PUT /api/world HTTP/1.1\r\nHost: bench\r\nCookie: " + cookies[client] +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
          if (strov::bench::send_all(fd, text.data(), text.size())) status = read_reply(fd, pending);
        }
        ++my_statuses[status];
        if (status == 200) {
          mine.push_back(unix_ms());
          acked[client] = next;
        } else if (status == 0) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          pending.clear();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Every attempt gets a new k, so a save that committed unanswered is
        // told apart from the one acknowledged before it.
        ++next;
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex);
      answered_at.insert(answered_at.end(), mine.begin(), mine.end());
      for (const auto& [status, count] : my_statuses) statuses[status] += count;
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::sort(answered_at.begin(), answered_at.end());
  long long gap = 0, gap_from = 0, gap_to = 0;
  for (std::size_t i = 1; i < answered_at.size(); ++i) {
    if (answered_at[i] - answered_at[i - 1] > gap) {
      gap = answered_at[i] - answered_at[i - 1];
      gap_from = answered_at[i - 1];
      gap_to = answered_at[i];
    }
  }
  std::printf("saves %zu, statuses", answered_at.size());
  for (const auto& [status, count] : statuses) std::printf(" %d=%ld", status, count);
  std::printf(", longest gap %lld ms from %lld to %lld\n", gap, gap_from, gap_to);
  for (std::size_t client = 0; client < acked.size(); ++client) std::printf("acked %zu %ld\n", client, acked[client]);
  return 0;
}
