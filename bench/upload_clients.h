// What the upload load generators (upload_flood, drain_time) share: their
// command line, and many clients signed up each from a loopback address of
// its own, so that no per-address limit of the server is what they measure.

#ifndef STROV_BENCH_UPLOAD_CLIENTS_H_
#define STROV_BENCH_UPLOAD_CLIENTS_H_

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_socket.h"

namespace strov::bench {

// "<port> <server pid> <clients> <document bytes>".
struct UploadLoad {
  std::uint16_t port = 0;
  std::string server_pid;
  int clients = 0;
  std::size_t document_bytes = 0;
};

// None, after printing the usage line, unless the four arguments are there.
inline std::optional<UploadLoad> parse_upload_load(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <port> <server pid> <clients> <document bytes>\n", argv[0]);
    return std::nullopt;
  }
  return UploadLoad{static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2], std::atoi(argv[3]),
                    std::strtoul(argv[4], nullptr, 10)};
}

// Signs up clients "<prefix><i>" (password "<prefix>-pass"), client i from
// the address first_source + 1 + i, 64 at a time: their session cookies
// ("name=value"), empty for a signup that failed.
inline std::vector<std::string> sign_up_clients(const UploadLoad& load, std::uint32_t first_source,
                                                const std::string& prefix) {
  std::vector<std::string> cookies(static_cast<std::size_t>(load.clients));
  std::atomic<int> next = 0;
  std::vector<std::thread> signers;
  for (int t = 0; t < 64; ++t) {
    signers.emplace_back([&] {
      for (int i = next++; i < load.clients; i = next++) {
        // The names are plain ASCII: nothing to escape.
        const std::string body = "{\"user\":\"" + prefix + std::to_string(i) + "\",\"pass\":\"" + prefix + "-pass\"}";
        const std::string head =
            "POST /api/signup HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        const int fd = connect_from(first_source + 1 + static_cast<std::uint32_t>(i), load.port, 120);
        if (fd < 0) continue;
        if (send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size())) {
          cookies[static_cast<std::size_t>(i)] = read_reply(fd).cookie;
        }
        ::close(fd);
      }
    });
  }
  for (std::thread& signer : signers) signer.join();
  return cookies;
}

}  // namespace strov::bench

#endif  // STROV_BENCH_UPLOAD_CLIENTS_H_
