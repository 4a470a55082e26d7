// Blocking loopback sockets for the load generators: a connection from a
// chosen loopback source address (any of 127.0.0.0/8 works on Linux), so
// that one program can act as many clients, and a send of every byte.

#ifndef STROV_BENCH_LOOPBACK_SOCKET_H_
#define STROV_BENCH_LOOPBACK_SOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace strov::bench {

// A connection to 127.0.0.1:`port` from `source` (host byte order; 0: any),
// whose sends and receives give up after `wait_seconds`; -1 on failure.
inline int connect_from(std::uint32_t source, std::uint16_t port, int wait_seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval wait_limit{wait_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait_limit, sizeof wait_limit);
  if (source != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One reply's status (0: none came whole) and its Set-Cookie value up to the
// first ";" ("name=value"), if any: read until the head has ended and as
// many body bytes as its Content-Length says are in.
struct WireReply {
  int status = 0;
  std::string cookie;
};

inline WireReply read_reply(int fd) {
  WireReply reply;
  std::string in;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    in.append(buffer, static_cast<std::size_t>(got));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::size_t length = in.find("Content-Length: ");
      need = head_end + 4 + (length < head_end ? std::strtoul(in.c_str() + length + 16, nullptr, 10) : 0);
    }
    if (head_end != std::string::npos && in.size() >= need) {
      reply.status = std::atoi(in.c_str() + 9);
      std::size_t cookie = in.find("Set-Cookie: ");
      if (cookie < head_end) reply.cookie = in.substr(cookie + 12, in.find(';', cookie) - cookie - 12);
      break;
    }
  }
  return reply;
}

}  // namespace strov::bench

#endif  // STROV_BENCH_LOOPBACK_SOCKET_H_
