// The clients of bench/database_attacks: each subcommand is one attack on
// servers that share a database, and prints one line of figures.
//
//   logins PORT USER PASS COUNT CHANGE_AFTER_MS CHANGE_COMMAND
//     COUNT logins from 5 addresses at once; CHANGE_COMMAND (a shell line,
//     the admin command's set-password) runs CHANGE_AFTER_MS after they
//     start. Prints the 200s answered after the change ended and how many
//     of all the logins' sessions still work 2 s later.
//   stalled-gets PORT COOKIE CONNECTIONS PID
//     CONNECTIONS GETs of the world from one address that read nothing;
//     prints PID's resident memory before and at its peak over 5 s.
//   logouts PORT COUNT PID
//     COUNT logouts with made-up tokens from 8 addresses, pipelined; prints
//     their rate and PID's resident memory before and after.
//   signups PORT COUNT
//     COUNT signups from their own addresses; prints one cookie a line.
//   sessions-alive PORT < cookies
//     How many of the cookies on standard input GET /api/me answers 200.
//   attempts PORT_A PORT_B COUNT
//     COUNT failing logins from one address, alternating the two servers;
//     prints how many were admitted (not 429) and each server's Retry-After.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/api_requests.h"
#include "bench/loopback_socket.h"

namespace strov::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t loopback(int b, int c, int d) { return (127u << 24) | (b << 16) | (c << 8) | d; }

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string request(const std::string& method, const std::string& target, const std::string& cookie = {},
                    const std::string& body = {}) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: bench\r\n";
  if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

WireReply call(std::uint32_t source, std::uint16_t port, const std::string& bytes) {
  const int fd = connect_from(source, port, 60);
  if (fd < 0) return {};
  WireReply reply = send_all(fd, bytes.data(), bytes.size()) ? read_reply(fd) : WireReply{};
  ::close(fd);
  return reply;
}

int me_status(std::uint16_t port, const std::string& cookie) {
  return call(loopback(60, 0, 1), port, request("GET", "/api/me", cookie)).status;
}

int logins(std::uint16_t port, const std::string& user, const std::string& pass, int count, int change_after_ms,
           const std::string& change_command) {
  struct Login {
    WireReply reply;
    Clock::time_point answered;
  };
  std::vector<Login> done(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      done[i].reply = call(loopback(61, 0, i % 5 + 1), port, login_request(user, pass));
      done[i].answered = Clock::now();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(change_after_ms));
  const int changed = std::system(change_command.c_str());
  const Clock::time_point change_ended = Clock::now();
  for (std::thread& thread : threads) thread.join();
  int ok_after = 0;
  int ok = 0;
  for (const Login& login : done) {
    if (login.reply.status != 200) continue;
    ++ok;
    if (login.answered > change_ended) ++ok_after;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int alive = 0;
  for (const Login& login : done) {
    if (login.reply.status == 200 && me_status(port, login.reply.cookie) == 200) ++alive;
  }
  std::printf("logins %d, 200 %d, 200 after the change %d, sessions working 2 s later %d (change exit %d)\n", count,
              ok, ok_after, alive, changed);
  return 0;
}

int stalled_gets(std::uint16_t port, const std::string& cookie, int connections, int pid) {
  const long before = resident_kib(pid);
  std::vector<int> fds;
  const std::string get = request("GET", "/api/world", cookie);
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_from(loopback(62, 0, 1), port, 60);
    if (fd < 0) continue;
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd, get.data(), get.size());
    fds.push_back(fd);
  }
  long peak = before;
  for (const auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    peak = std::max(peak, resident_kib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) ::close(fd);
  std::printf("%zu stalled GETs: resident %.1f -> peak %.1f MiB\n", fds.size(), before / 1024.0, peak / 1024.0);
  return 0;
}

int logouts(std::uint16_t port, int count, int pid) {
  constexpr int senders = 8;
  constexpr int batch = 50;
  const long before = resident_kib(pid);
  std::atomic<long> answered{0};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      const int fd = connect_from(loopback(63, 0, t + 1), port, 60);
      if (fd < 0) return;
      static constexpr char digits[] = "0123456789abcdef";
      // Replies are counted by their status lines in the stream: a batch is
      // sent once the one before has been answered.
      std::string stream;
      long seen = 0;
      char buffer[65536];
      for (int sent = 0; sent < count / senders; sent += batch) {
        std::string requests;
        for (int i = 0; i < batch; ++i) {
          std::string token(64, '0');
          for (char& c : token) c = digits[random() % 16];
          requests += request("POST", "/api/logout", "orvex_session=" + token);
        }
        if (!send_all(fd, requests.data(), requests.size())) break;
        while (seen < sent + batch) {
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          stream.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t at; (at = stream.find("HTTP/1.1 ")) != std::string::npos && stream.size() >= at + 12;) {
            ++seen;
            if (stream.compare(at + 9, 3, "200") == 0) answered.fetch_add(1);
            stream.erase(0, at + 12);
          }
        }
        if (seen < sent + batch) break;
      }
      ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%ld logouts answered 200 in %.1f s (%.0f/s): resident %.1f -> %.1f MiB\n", answered.load(), seconds,
              answered.load() / seconds, before / 1024.0, resident_kib(pid) / 1024.0);
  return 0;
}

int signups(std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    const WireReply reply = call(loopback(64, i / 200, i % 200 + 1), port,
                                 request("POST", "/api/signup", {}, credentials_json("user" + std::to_string(i), "pass-word")));
    if (reply.status == 200) std::printf("%s\n", reply.cookie.c_str());
  }
  return 0;
}

int sessions_alive(std::uint16_t port) {
  int all = 0;
  int alive = 0;
  for (std::string cookie; std::getline(std::cin, cookie);) {
    ++all;
    if (me_status(port, cookie) == 200) ++alive;
  }
  std::printf("%d of %d sessions work\n", alive, all);
  return 0;
}

std::string retry_after(std::uint16_t port) {
  const int fd = connect_from(loopback(65, 0, 1), port, 60);
  const std::string bytes = login_request("user0", "wrong-pass");
  send_all(fd, bytes.data(), bytes.size());
  std::string in;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) in.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  const std::size_t at = in.find("Retry-After: ");
  return in.substr(9, 3) + (at == std::string::npos ? "" : " retry " + in.substr(at + 13, in.find('\r', at) - at - 13));
}

int attempts(std::uint16_t port_a, std::uint16_t port_b, int count) {
  int admitted = 0;
  for (int i = 0; i < count; ++i) {
    const WireReply reply = call(loopback(65, 0, 1), i % 2 == 0 ? port_a : port_b, login_request("user0", "wrong-pass"));
    if (reply.status != 429) ++admitted;
  }
  const std::string a = retry_after(port_a);
  const std::string b = retry_after(port_b);
  std::printf("%d failing logins over two servers: %d admitted; then A says %s, B says %s\n", count, admitted,
              a.c_str(), b.c_str());
  return 0;
}

}  // namespace
}  // namespace strov::bench

int main(int argc, char** argv) {
  using namespace strov::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto port = [&](std::size_t i) { return static_cast<std::uint16_t>(std::atoi(args.at(i).c_str())); };
  auto number = [&](std::size_t i) { return std::atoi(args.at(i).c_str()); };
  const std::string command = args.empty() ? "" : args[0];
  if (command == "logins" && args.size() == 7) {
    return logins(port(1), args[2], args[3], number(4), number(5), args[6]);
  }
  if (command == "stalled-gets" && args.size() == 5) return stalled_gets(port(1), args[2], number(3), number(4));
  if (command == "logouts" && args.size() == 4) return logouts(port(1), number(2), number(3));
  if (command == "signups" && args.size() == 3) return signups(port(1), number(2));
  if (command == "sessions-alive" && args.size() == 2) return sessions_alive(port(1));
  if (command == "attempts" && args.size() == 4) return attempts(port(1), port(2), number(3));
  std::cerr << "usage: see the head of bench/database_attack_clients.cpp\n";
  return 2;
}
