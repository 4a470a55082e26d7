// How long a stop takes with many large uploads in flight, for
// bench/drain_time. Client i signs up as "drain<i>" from its own loopback
// address (127.22.0.0 onwards), so the rate limit and the per-client part of
// the buffer budget are not what is measured. Then, as the reference, every
// client sends one world at the same moment and the time until all are
// answered is taken; then they all send again, and once every upload's head
// and first bytes are out the server gets SIGTERM: the time from the signal
// to the last reply and to the process's exit (seen as the zombie its
// parent, the script, has not reaped yet).
//
// Usage: drain_time <port> <server pid> <clients> <document bytes>
// Prints one line per figure.

#include <signal.h>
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

// Whether the process has ended (a zombie, or gone).
bool has_exited(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

struct Round {
  std::map<int, int> statuses;  // 0: no reply
  Clock::time_point last_reply;
};

// Every client sends `document` at once; `all_sent` runs once every upload
// has sent its head and the first part of its body.
template <typename AllSent>
Round upload_all(const std::vector<std::string>& cookies, std::uint32_t first_source, std::uint16_t port,
                 const std::string& document, AllSent all_sent) {
  const int clients = static_cast<int>(cookies.size());
  std::mutex mutex;
  Round round;
  std::atomic<int> started = 0;
  std::vector<std::thread> uploads;
  constexpr std::size_t first_part = 64 * 1024;
  for (int i = 0; i < clients; ++i) {
    uploads.emplace_back([&, i] {
      const int fd = connect_from(first_source + 1 + i, port, 120);
      const std::string head = "PUT /api/world HTTP/1.1\r\nHost: b\r\nCookie: " + cookies[i] +
                               "\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n";
      bool sent = fd >= 0 && send_all(fd, head.data(), head.size()) && send_all(fd, document.data(), first_part);
      if (++started == clients) all_sent();
      sent = sent && send_all(fd, document.data() + first_part, document.size() - first_part);
      const int status = fd >= 0 ? strov::bench::read_reply(fd).status : 0;
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mutex);
      ++round.statuses[status];
      if (status != 0) round.last_reply = std::max(round.last_reply, Clock::now());
    });
  }
  for (std::thread& t : uploads) t.join();
  return round;
}

void print_statuses(const Round& round) {
  for (auto [status, count] : round.statuses) std::printf(" %d=%d", status, count);
  std::printf("\n");
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<strov::bench::UploadLoad> parsed = strov::bench::parse_upload_load(argc, argv);
  if (!parsed) return 2;
  const strov::bench::UploadLoad& load = *parsed;
  const std::uint32_t first_source = (127u << 24) | (22u << 16);

  const std::vector<std::string> cookies = strov::bench::sign_up_clients(load, first_source, "drain");
  std::printf("signed up: %ld of %d\n",
              static_cast<long>(std::count_if(cookies.begin(), cookies.end(), [](auto& c) { return !c.empty(); })),
              load.clients);

  const std::string first = "\"" + std::string(load.document_bytes - 2, 'a') + "\"";
  const Clock::time_point reference_start = Clock::now();
  const Round reference = upload_all(cookies, first_source, load.port, first, [] {});
  std::printf("reference, %d uploads of %zu bytes at once, no signal: all answered in %.2f s, statuses", load.clients,
              load.document_bytes, seconds_between(reference_start, reference.last_reply));
  print_statuses(reference);

  const std::string second = "\"" + std::string(load.document_bytes - 2, 'b') + "\"";
  Clock::time_point signalled;
  std::atomic<bool> signal_sent = false;
  const Clock::time_point drained_start = Clock::now();
  std::thread exit_watch;
  Clock::time_point exited;
  const Round drained = upload_all(cookies, first_source, load.port, second, [&] {
    signalled = Clock::now();
    ::kill(std::atoi(load.server_pid.c_str()), SIGTERM);
    signal_sent = true;
    exit_watch = std::thread([&] {
      while (!has_exited(load.server_pid)) std::this_thread::sleep_for(std::chrono::microseconds(500));
      exited = Clock::now();
    });
  });
  if (exit_watch.joinable()) exit_watch.join();
  if (!signal_sent) return 1;
  std::printf("drain, SIGTERM %.3f s after the uploads began, every one under way: last reply %.2f s and exit "
              "%.2f s after the signal (%.2f of the reference), statuses",
              seconds_between(drained_start, signalled), seconds_between(signalled, drained.last_reply),
              seconds_between(signalled, exited),
              seconds_between(signalled, exited) / seconds_between(reference_start, reference.last_reply));
  print_statuses(drained);
  return 0;
}
