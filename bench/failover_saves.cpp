// The write load of bench/failover_patroni: closed-loop clients, each saving
// its own user's world `{"n":<k>}` (k counting that client's attempts up
// from 1) with `If-Match` naming the version it was last acknowledged, over
// one keep-alive connection (reopened after a failed exchange) to the
// servers in turn by client. A save the database lost after answering 200
// makes the next one fail with 412; so does an attempt answered 503 (or not
// answered) that had committed after all. On a 412 the client reads its
// world back and tells the two apart by the stored k, counts it, and goes on
// from the stored version. A last read at the end catches what the final
// attempts left.
//
// Usage: failover_saves <port>[,<port>...] <seconds> <times-file> <cookie>[,<cookie>...]   (one client per cookie)
// Saves for <seconds>, or until SIGUSR1.
// Writes the Unix milliseconds of every 200 save to <times-file>, sorted, one a line.
// Prints one line: "saves <n>, statuses <status>=<count> ..., longest gap <ms> ms from <unix ms> to <unix ms>,
//                   lost <acknowledged saves lost>, committed 503 <n>, committed unanswered <n>, unchecked <n>"
// (status 0: no answer; unchecked: clients whose last read failed).

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/comma_list.h"
#include "bench/loopback_socket.h"

namespace {

long long unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Set by SIGUSR1: the caller's fault is over, the clients stop.
std::atomic<bool> stop_asked{false};
extern "C" void ask_stop(int) { stop_asked = true; }

bool running(long long end) { return !stop_asked && unix_ms_now() < end; }

struct Reply {
  int status = 0;  // 0: the exchange failed
  std::string etag;
  std::string body;
};

std::string header_value(const std::string& head, const std::string& name) {
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

Reply read_reply(int fd, std::string& pending) {
  char buffer[4096];
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = pending.substr(0, head_end + 2);
      const std::size_t length = std::strtoul(header_value(head, "Content-Length").c_str(), nullptr, 10);
      if (pending.size() >= head_end + 4 + length) {
        Reply reply;
        reply.status = pending.size() > 12 ? std::atoi(pending.c_str() + 9) : 0;
        reply.etag = header_value(head, "ETag");
        reply.body = pending.substr(head_end + 4, length);
        pending.erase(0, head_end + 4 + length);
        return reply;
      }
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return {};
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

// The k of a stored `{"n":k}`; nullopt when the body is not one.
std::optional<long> stored_k(const std::string& body) {
  const std::size_t at = body.find("\"n\":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(body.c_str() + at + 4, nullptr, 10);
}

// One client's connection: an exchange reopens it after a failure.
class Connection {
 public:
  Connection(std::uint16_t port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}
  ~Connection() { drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Reply exchange(const std::string& method, const std::string& extra_headers, const std::string& body) {
    // A client kit's patience (the Godot kit's 30 s): a save whose link went
    // may be answered only once the failover is over.
    if (fd_ < 0) fd_ = strov::bench::connect_from(0, port_, 30);
    if (fd_ < 0) return {};
    const std::string text = method + " /api/world HTTP/1.1\r\nHost: bench\r\nCookie: " + cookie_ + "\r\n" +
                             extra_headers + "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply reply;
    if (strov::bench::send_all(fd_, text.data(), text.size())) reply = read_reply(fd_, pending_);
    if (reply.status == 0) drop();
    return reply;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  std::uint16_t port_;
  std::string cookie_;
  int fd_ = -1;
  std::string pending_;
};

struct Tally {
  std::vector<long long> answered_at;  // Unix ms of every 200
  std::map<int, long> statuses;
  long lost = 0;                  // acknowledged saves the stored world no longer holds
  long committed_503 = 0;         // attempts answered 503 that were stored all the same
  long committed_unanswered = 0;  // attempts with no answer that were stored
  long unchecked = 0;
};

// Everything one client knows about its world between two reads.
struct ClientState {
  std::string etag;                    // the version the client believes is stored
  std::vector<long> acked;             // k of every 200 since the last read
  std::map<long, int> unknown;         // k -> status (503, 0, ...) of attempts not acknowledged since then
};

// Compares the stored world with what the client was told and counts the
// difference; the state then starts again from the stored version.
void reconcile(const Reply& stored, ClientState& state, Tally& tally) {
  const long k = stored_k(stored.body).value_or(0);
  tally.lost += std::count_if(state.acked.begin(), state.acked.end(), [k](long acked) { return acked > k; });
  const auto unknown = state.unknown.find(k);
  if (unknown != state.unknown.end()) ++(unknown->second == 0 ? tally.committed_unanswered : tally.committed_503);
  state.etag = stored.etag;
  state.acked.clear();
  state.unknown.clear();
}

// Reads the world until an answer comes or the time is up.
std::optional<Reply> read_back(Connection& connection, long long until) {
  for (;;) {
    Reply reply = connection.exchange("GET", "", "");
    if (reply.status == 200) return reply;
    if (unix_ms_now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void run_client(std::uint16_t port, const std::string& cookie, long long end, Tally& tally) {
  Connection connection(port, cookie);
  ClientState state;
  long next = 1;
  while (running(end)) {
    const std::string body = "{\"n\":" + std::to_string(next) + "}";
    const std::string condition = state.etag.empty() ? "" : "If-Match: " + state.etag + "\r\n";
    const Reply reply = connection.exchange("PUT", condition, body);
    ++tally.statuses[reply.status];
    if (reply.status == 200) {
      tally.answered_at.push_back(unix_ms_now());
      state.etag = reply.etag;
      state.acked.push_back(next);
    } else if (reply.status == 412) {
      if (const auto stored = read_back(connection, end + 60'000)) reconcile(*stored, state, tally);
    } else {
      state.unknown[next] = reply.status;
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.status == 0 ? 5 : 20));
    }
    // Every attempt gets a new k, so one that committed unanswered is told
    // apart from the save acknowledged before it.
    ++next;
  }
  if (const auto stored = read_back(connection, unix_ms_now() + 60'000)) {
    reconcile(*stored, state, tally);
  } else {
    ++tally.unchecked;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port>[,<port>...] <seconds> <times-file> <cookie>[,<cookie>...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> ports = strov::bench::split_commas(argv[1]);
  const int seconds = std::atoi(argv[2]);
  const std::string times_path = argv[3];
  const std::vector<std::string> cookies = strov::bench::split_commas(argv[4]);
  if (ports.empty() || cookies.empty() || seconds < 1) {
    std::fprintf(stderr, "failover_saves: bad arguments\n");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = ask_stop;
  ::sigaction(SIGUSR1, &action, nullptr);
  const long long end = unix_ms_now() + seconds * 1000LL;
  std::vector<Tally> tallies(cookies.size());
  std::vector<std::thread> threads;
  for (std::size_t client = 0; client < cookies.size(); ++client) {
    const auto port = static_cast<std::uint16_t>(std::atoi(ports[client % ports.size()].c_str()));
    threads.emplace_back([&, client, port] { run_client(port, cookies[client], end, tallies[client]); });
  }
  for (std::thread& thread : threads) thread.join();

  Tally total;
  for (const Tally& tally : tallies) {
    total.answered_at.insert(total.answered_at.end(), tally.answered_at.begin(), tally.answered_at.end());
    for (const auto& [status, count] : tally.statuses) total.statuses[status] += count;
    total.lost += tally.lost;
    total.committed_503 += tally.committed_503;
    total.committed_unanswered += tally.committed_unanswered;
    total.unchecked += tally.unchecked;
  }
  std::sort(total.answered_at.begin(), total.answered_at.end());
  long long gap = 0, gap_from = 0, gap_to = 0;
  for (std::size_t i = 1; i < total.answered_at.size(); ++i) {
    if (total.answered_at[i] - total.answered_at[i - 1] > gap) {
      gap = total.answered_at[i] - total.answered_at[i - 1];
      gap_from = total.answered_at[i - 1];
      gap_to = total.answered_at[i];
    }
  }
  if (FILE* times = std::fopen(times_path.c_str(), "w")) {
    for (const long long at : total.answered_at) std::fprintf(times, "%lld\n", at);
    std::fclose(times);
  } else {
    std::fprintf(stderr, "failover_saves: cannot write %s\n", times_path.c_str());
    return 1;
  }
  std::printf("saves %zu, statuses", total.answered_at.size());
  for (const auto& [status, count] : total.statuses) std::printf(" %d=%ld", status, count);
  std::printf(", longest gap %lld ms from %lld to %lld, lost %ld, committed 503 %ld, committed unanswered %ld, unchecked %ld\n",
              gap, gap_from, gap_to, total.lost, total.committed_503, total.committed_unanswered, total.unchecked);
  return 0;
}
