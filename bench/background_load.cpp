// A background load for bench/slow_work: closed-loop clients that sign up,
// log in or save a world as fast as the server answers them, and a report of
// how it went. Signups and logins each come from a fresh loopback source
// address (127.1.0.0 onwards, one address per request), so the per-address
// rate limit is not what is measured; saves reuse one keep-alive connection
// per client, and client i saves as the i-th of the comma-separated session
// cookies (round robin), so saves of different users can overlap; likewise
// client i logs in as the i-th of the comma-separated users.
// STROV_BENCH_FIRST_SOURCE=<IPv4 loopback address> moves the signups' and
// logins' first address there (so that runs against servers that share one
// rate budget use addresses of their own), and gives each saving client its
// own address from there, so that many large saves are not one client's.
// STROV_BENCH_WINDOW=<from>,<to> (seconds after the start) also counts the
// requests that ended in that window, so that a load started around another
// measurement can report its rate during that measurement alone.
//
// Usage: background_load <port> signup <clients> <seconds> <name prefix>
//        background_load <port> login  <clients> <seconds> <user>[,<user>...] <password>
//        background_load <port> put    <clients> <seconds> <cookie>[,<cookie>...] <document file>
// Prints: "<done> in <seconds> s: <rate>/s, median <ms> ms, max <ms> ms, statuses <status>=<count> ..."
// and, with a window, "; window <rate>/s" at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_requests.h"
#include "bench/loopback_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server that answers one signup a second would keep a closed-loop client
// waiting past the end of the run; such a request counts as status 0.
int connect_from(std::uint32_t source, std::uint16_t port) { return strov::bench::connect_from(source, port, 30); }

bool send_all(int fd, const std::string& bytes) { return strov::bench::send_all(fd, bytes.data(), bytes.size()); }

// Reads one reply with a Content-Length body (every reply to these requests
// has one); its status, or 0 when the exchange failed.
int read_reply(int fd, std::string& pending) {
  char buffer[16384];
  for (;;) {
    std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::size_t field = pending.find("Content-Length: ");
      if (field != std::string::npos && field < head_end) length = std::strtoul(pending.c_str() + field + 16, nullptr, 10);
      if (pending.size() >= head_end + 4 + length) {
        int status = pending.size() > 12 ? std::atoi(pending.c_str() + 9) : 0;
        pending.erase(0, head_end + 4 + length);
        return status;
      }
    }
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string request(std::string_view method, std::string_view target, const std::string& body,
                    const std::string& extra_headers) {
  std::string text(method);
  text.append(" ").append(target).append(" HTTP/1.1\r\nHost: bench\r\n").append(extra_headers);
  text.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  text.append("\r\n\r\n").append(body);
  return text;
}

using strov::bench::credentials_json;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: see the comment at the top of bench/background_load.cpp\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string mode = argv[2];
  const int clients = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  if (port == 0 || clients < 1 || seconds < 1 || (mode != "signup" && mode != "login" && mode != "put") ||
      (mode != "signup" && argc < 7)) {
    std::fprintf(stderr, "background_load: bad arguments\n");
    return 2;
  }
  std::string document;
  if (mode == "put") {
    std::ifstream in(argv[6], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    document = content.str();
  }

  std::uint32_t first_source = (127u << 24) | (1u << 16);
  std::uint32_t put_source = 0;  // the kernel's choice: 127.0.0.1
  if (const char* first = std::getenv("STROV_BENCH_FIRST_SOURCE"); first && *first) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, first, &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
      std::fprintf(stderr, "background_load: STROV_BENCH_FIRST_SOURCE is not a loopback IPv4 address\n");
      return 2;
    }
    first_source = put_source = ntohl(parsed.s_addr);
  }
  double window_from = 0;
  double window_to = 0;
  if (const char* window = std::getenv("STROV_BENCH_WINDOW"); window && *window) {
    if (std::sscanf(window, "%lf,%lf", &window_from, &window_to) != 2 || window_to <= window_from) {
      std::fprintf(stderr, "background_load: STROV_BENCH_WINDOW is not <from>,<to>\n");
      return 2;
    }
  }
  std::atomic<std::uint32_t> next_source{first_source};
  std::atomic<long> in_window{0};
  std::atomic<long> next_name{0};
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::map<int, long> statuses;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);

  std::vector<std::string> cookies;  // or, for logins, the users
  if (mode != "signup") {
    std::stringstream list(argv[5]);
    for (std::string cookie; std::getline(list, cookie, ',');) cookies.push_back(cookie);
    if (cookies.empty()) {
      std::fprintf(stderr, "background_load: no %s given\n", mode == "put" ? "cookie" : "user");
      return 2;
    }
  }

  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&, client] {
      std::vector<double> mine;
      std::map<int, long> my_statuses;
      int keep_alive = -1;
      std::string pending;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        int status = 0;
        if (mode == "put") {
          if (keep_alive < 0)
            keep_alive = connect_from(put_source ? put_source + static_cast<std::uint32_t>(client) : 0, port);
          const std::string text =
              request("PUT", "/api/world", document, "Cookie: " + cookies[client % cookies.size()] + "\r\n");
          if (keep_alive >= 0 && send_all(keep_alive, text)) status = read_reply(keep_alive, pending);
          if (status == 0 && keep_alive >= 0) {
            ::close(keep_alive);
            keep_alive = -1;
            pending.clear();
          }
        } else {
          const std::string body = mode == "signup"
                                       ? credentials_json(argv[5] + std::to_string(next_name++), "bench-pass")
                                       : credentials_json(cookies[client % cookies.size()], argv[6]);
          const std::string text =
              request("POST", mode == "signup" ? "/api/signup" : "/api/login", body, "Connection: close\r\n");
          int fd = connect_from(next_source++, port);
          if (fd >= 0) {
            if (send_all(fd, text)) status = read_reply(fd, pending);
            ::close(fd);
            pending.clear();
          }
        }
        const auto finished = Clock::now();
        mine.push_back(std::chrono::duration<double, std::milli>(finished - start).count());
        const double at = std::chrono::duration<double>(finished - begin).count();
        if (at >= window_from && at < window_to) ++in_window;
        ++my_statuses[status];
      }
      if (keep_alive >= 0) ::close(keep_alive);
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
      for (const auto& [status, count] : my_statuses) statuses[status] += count;
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2];
  const double max = latencies_ms.empty() ? 0 : latencies_ms.back();
  std::printf("%zu in %d s: %.1f/s, median %.1f ms, max %.1f ms, statuses", latencies_ms.size(), seconds,
              static_cast<double>(latencies_ms.size()) / seconds, median, max);
  for (const auto& [status, count] : statuses) std::printf(" %d=%ld", status, count);
  if (window_to > window_from) std::printf("; window %.1f/s", static_cast<double>(in_window) / (window_to - window_from));
  std::printf("\n");
  return 0;
}
