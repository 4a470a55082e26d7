/*
 * Relays TCP connections on one thread, which polls the listener and both sockets of every pair,
 * and breaks a connection when the marker goes by. The constructor has the listener bound and the
 * port known before it starts the thread, so a test can connect as soon as the object exists. The
 * pairs belong to that thread alone; stop_ and cut_done_ are atomic because the test's thread uses
 * them too.
 */
#include "support/cutting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace strov::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and could kill the whole
    // test process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One relayed connection.
struct Pair {
  int client = -1;
  int server = -1;
  std::string tail;  // the client's last bytes, for a marker split over two reads
  // Set once the marked bytes are on their way to the server; the next bytes from the server then
  // trigger the cut.
  bool cut_at_answer = false;

  void close_both() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    // The -1 marks the pair as dead and makes a second call do nothing.
    client = server = -1;
  }
};

}  // namespace

CuttingProxy::CuttingProxy(int server_port, std::string marker, Cut cut, std::chrono::milliseconds away_after_cut)
    : server_port_(server_port), marker_(std::move(marker)), cut_(cut), away_after_cut_(away_after_cut) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free one; getsockname then writes the choice into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor doesn't run when a constructor throws, so the socket is closed here.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cutting proxy: can't listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { relay(); });
}

CuttingProxy::~CuttingProxy() {
  // relay looks at this flag once a round and waits at most 20 ms in poll, so the join is short.
  // The listener is closed only after it, since the thread polls it until then.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void CuttingProxy::relay() {
  std::vector<Pair> pairs;
  std::vector<char> buffer(64 * 1024);
  std::chrono::steady_clock::time_point away_until{};
  const auto cut_now = [&](Pair& pair) {
    // Set before the sockets close, so a test that sees its connection drop finds cut() already
    // true.
    cut_done_ = true;
    pair.close_both();
    if (away_after_cut_.count() == 0) return;
    away_until = std::chrono::steady_clock::now() + away_after_cut_;
    // The pairs are closed but not erased, because the loop in relay still holds a reference into
    // the vector.
    for (Pair& other : pairs) other.close_both();
  };
  while (!stop_) {
    // The listener is at index 0, and pair i has its client at 1 + 2i and its server at 2 + 2i.
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      watched.push_back({pair.client, POLLIN, 0});
      watched.push_back({pair.server, POLLIN, 0});
    }
    const std::size_t polled = pairs.size();  // a pair accepted below is watched from the next round
    if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
    if (watched[0].revents != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && std::chrono::steady_clock::now() < away_until) {
        ::close(client);
      } else if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(server_port_);
        if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          pairs.push_back(Pair{client, server, {}, false});
        } else {
          ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& pair = pairs[i];
      const pollfd& from_client = watched[1 + 2 * i];
      const pollfd& from_server = watched[2 + 2 * i];
      // A cut earlier in this round may have closed this pair, and its poll results are then
      // stale.
      if (pair.client < 0) continue;
      // Any event counts, since a hang-up or an error also has to reach recv, which then reports
      // it.
      if (from_client.revents != 0) {
        const ssize_t got = ::recv(pair.client, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          pair.close_both();
          continue;
        }
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        if (!cut_done_ && !pair.cut_at_answer) {
          // With the marker "COMMIT" arriving as "COM" and "MIT", the tail holds "COM" and the
          // joined text shows the whole marker.
          const std::string seen = pair.tail + std::string(bytes);
          if (seen.find(marker_) != std::string::npos) {
            if (cut_ == Cut::before_the_marked_bytes) {
              cut_now(pair);
              continue;
            }
            pair.cut_at_answer = true;
          }
          const std::size_t keep = std::min(seen.size(), marker_.size());
          pair.tail = seen.substr(seen.size() - keep);
        }
        if (!send_all(pair.server, bytes.data(), bytes.size())) {
          pair.close_both();
          continue;
        }
      }
      if (from_server.revents != 0) {
        const ssize_t got = ::recv(pair.server, buffer.data(), buffer.size(), 0);
        if (got > 0 && pair.cut_at_answer) {
          // The answer just read stays in the buffer and is never sent on to the client.
          cut_now(pair);
          continue;
        }
        if (got <= 0) {
          pair.close_both();
          continue;
        }
        if (!send_all(pair.client, buffer.data(), static_cast<std::size_t>(got))) pair.close_both();
      }
    }
    // Erased only after the loop, so that index i keeps matching the poll entries.
    std::erase_if(pairs, [](const Pair& pair) { return pair.client < 0; });
  }
  for (Pair& pair : pairs) pair.close_both();
}

}  // namespace strov::test
