// Many signed-in clients that each send one large world at the same moment,
// for bench/upload_flood: what the server's memory does, whether every upload
// is stored, and how long a ping on a fresh connection takes meanwhile.
// Client i signs up as "flood<i>" from its own loopback address (127.20.0.0
// onwards), so the per-address rate limit is not what is measured.
//
// Usage: upload_flood <port> <server pid> <clients> <document bytes>
// Prints one line per figure.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"
#include "bench/upload_clients.h"

namespace {

using Clock = std::chrono::steady_clock;

using strov::bench::connect_from;
using strov::bench::send_all;

// The status of one reply and its Set-Cookie value ("name=value"), reading
// until the headers end and a Content-Length body is in; 0 on failure.
using Reply = strov::bench::WireReply;

Reply exchange(int fd, const std::string& head, const std::string* body) {
  Reply reply;
  if (fd < 0) return reply;
  if (!send_all(fd, head.data(), head.size()) || (body && !send_all(fd, body->data(), body->size()))) {
    ::close(fd);
    return reply;
  }
  reply = strov::bench::read_reply(fd);
  ::close(fd);
  return reply;
}

long resident_kib(const std::string& pid, const char* field) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<strov::bench::UploadLoad> parsed = strov::bench::parse_upload_load(argc, argv);
  if (!parsed) return 2;
  const strov::bench::UploadLoad& load = *parsed;
  const std::uint32_t first_source = (127u << 24) | (20u << 16);

  const std::vector<std::string> cookies = strov::bench::sign_up_clients(load, first_source, "flood");
  const long signed_up = std::count_if(cookies.begin(), cookies.end(), [](auto& c) { return !c.empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before_kib = resident_kib(load.server_pid, "VmRSS:");

  const std::string document = "\"" + std::string(load.document_bytes - 2, 'w') + "\"";
  std::atomic<bool> done = false;
  std::atomic<long> worst_kib = before_kib;
  std::vector<double> ping_ms;
  std::vector<std::pair<double, double>> slow_pings;  // seconds into the flood, milliseconds
  int pings_failed = 0;
  const auto flood_start = Clock::now();
  std::thread watcher([&] {
    // Ahead of the uploading threads of this same process, so that the ping
    // times measure the server, not this program's own scheduling. (Needs
    // root; otherwise it stays at the default.)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
    while (!done) {
      worst_kib = std::max(worst_kib.load(), resident_kib(load.server_pid, "VmRSS:"));
      const auto start = Clock::now();
      Reply ping = exchange(connect_from(0, load.port, 10), "GET /api/ping HTTP/1.1\r\nHost: b\r\n\r\n", nullptr);
      if (ping.status == 200) {
        ping_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (ping_ms.back() > 50) {
          slow_pings.emplace_back(std::chrono::duration<double>(start - flood_start).count(), ping_ms.back());
        }
      } else {
        ++pings_failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::mutex mutex;
  std::map<int, int> statuses;
  const auto start = Clock::now();
  std::vector<std::thread> uploads;
  for (int i = 0; i < load.clients; ++i) {
    uploads.emplace_back([&, i] {
      const std::string head = "PUT /api/world HTTP/1.1\r\nHost: b\r\nCookie: " + cookies[i] +
                               "\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n";
      const int status = exchange(connect_from(first_source + 1 + i, load.port, 180), head, &document).status;
      std::lock_guard lock(mutex);
      ++statuses[status];
    });
  }
  for (std::thread& t : uploads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  watcher.join();

  std::sort(ping_ms.begin(), ping_ms.end());
  auto at = [&](double q) { return ping_ms.empty() ? 0.0 : ping_ms[static_cast<std::size_t>(q * (ping_ms.size() - 1))]; };
  std::printf("signed up: %ld of %d\n", signed_up, load.clients);
  std::printf("uploads of %zu bytes: %d in %.1f s, statuses", load.document_bytes, load.clients, seconds);
  for (auto [status, count] : statuses) std::printf(" %d=%d", status, count);
  std::printf("\nresident: %.1f MiB before, %.1f MiB at worst (peak since start %.1f MiB)\n", before_kib / 1024.0,
              worst_kib / 1024.0, resident_kib(load.server_pid, "VmHWM:") / 1024.0);
  std::printf("pings on fresh connections: %zu answered, %d failed, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              ping_ms.size(), pings_failed, at(0.5), at(0.99), at(1.0));
  std::printf("pings over 50 ms: %zu", slow_pings.size());
  for (auto [when, ms] : slow_pings) std::printf(" %.0f ms at %.2f s;", ms, when);
  std::printf("\n");
  return 0;
}
