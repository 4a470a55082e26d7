// Logs in as fast as the rate limit allows, from several loopback source
// addresses: each address makes one login every three seconds (20 a minute),
// the addresses spread evenly over that period. Used by bench/run to measure
// what logins on the main thread do to other requests' latency.
// Usage: login_load <port> <user> <password> <addresses> <seconds>
// Addresses are 127.0.0.2 onwards. Prints how the logins were answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "bench/api_requests.h"

namespace {

using Clock = std::chrono::steady_clock;

// One login on a fresh connection from `source`; the reply's status, or 0
// when the exchange failed.
int login_once(const std::string& source, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string reply;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(got));
    if (reply.size() > 12 && reply.compare(0, 5, "HTTP/") == 0) status = std::atoi(reply.c_str() + 9);
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <port> <user> <password> <addresses> <seconds>\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int addresses = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  if (port == 0 || addresses < 1 || addresses > 250 || seconds < 1) {
    std::fprintf(stderr, "login_load: bad arguments\n");
    return 2;
  }

  const std::string request = strov::bench::login_request(argv[2], argv[3]);

  // Slightly slower than 20 a minute, so timing jitter never makes a 21st.
  const auto period = std::chrono::milliseconds(3050);
  const auto spacing = period / addresses;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::map<int, int> answered;  // status -> count
  for (long slot = 0;; ++slot) {
    const auto due = start + spacing * slot;
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    const std::string source = "127.0.0." + std::to_string(2 + slot % addresses);
    ++answered[login_once(source, port, request)];
  }
  std::printf("logins:");
  for (const auto& [status, count] : answered) std::printf(" %d=%d", status, count);
  std::printf("\n");
  return 0;
}
