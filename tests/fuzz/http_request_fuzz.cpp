// Raw bytes to the server as it runs: the real HTTP layer and request loop on
// a scratch data directory, one loopback connection per input, the client
// half-closing after its bytes. Every input must end in a clean close within
// the deadline, with no crash, and with at most one final reply per header
// block in the input, plus the one refusal of a request that cannot be parsed
// (after which the connection closes).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "http/http_server.h"
#include "pools/workers.h"
#include "server/local_routes.h"
#include "server/request_loop.h"
#include "storage/files/file_storage.h"
#include "storage/files/server_state.h"

namespace {

// The scratch directory of the one server a fuzzing process runs, removed when
// the process exits (libFuzzer ends a timed run with exit()).
std::string& scratch_dir() {
  static std::string path;
  return path;
}

void remove_scratch_dir() {
  std::error_code ignored;  // the loop may still be writing; take what can go
  std::filesystem::remove_all(scratch_dir(), ignored);
}

struct RunningServer {
  RunningServer() {
    char pattern[] = "/tmp/strov-fuzz.XXXXXX";
    data_dir = ::mkdtemp(pattern);
    scratch_dir() = data_dir;
    std::atexit(remove_scratch_dir);
    std::filesystem::create_directories(data_dir + "/worlds");
    state.users_file = data_dir + "/users.json";
    state.worlds = std::make_shared<const strov::WorldStore>(strov::WorldStore{.data_dir = data_dir});
    http.answer_locally(
        strov::local_answer({}, std::make_shared<strov::FileReads>(state.sessions, state.worlds)));
    if (http.listen({{boost::asio::ip::make_address("127.0.0.1"), 0}})) std::abort();
    port = http.local_endpoint().port();
    http.start();
    loop = std::thread([this] {
      const strov::WorkPool::Deliver deliver = [this](strov::Request request, strov::Resumption resume) {
        http.resume_later(std::move(request), std::move(resume));
      };
      strov::Workers workers(deliver, metrics);
      strov::FileStorage storage(state, workers);
      const strov::RequestRules rules;
      strov::run_request_loop(http, storage, rules, metrics);
    });
    loop.detach();  // runs until the process ends
  }
  std::string data_dir;
  strov::ServerMetrics metrics;
  strov::HttpServer http{{.metrics = &metrics.http}};
  strov::ServerState state;
  std::uint16_t port = 0;
  std::thread loop;
};

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Final (not 1xx) status lines at the start of a line.
std::size_t final_replies(std::string_view output) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < output.size();) {
    if (output.compare(at, 7, "HTTP/1.") == 0 && at + 9 < output.size() && output[at + 9] != '1') ++count;
    const std::size_t line_end = output.find('\n', at);
    if (line_end == std::string_view::npos) break;
    at = line_end + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RunningServer* server = new RunningServer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timeout alarm can interrupt the connect, which then goes on
  // in the background; wait for it to finish.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, 5000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 ? 0 : -1;
    errno = error;
  }
  if (connected != 0) {
    std::fprintf(stderr, "connect: %s; descriptors open: %zu\n", std::strerror(errno),
                 static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                        std::filesystem::directory_iterator())));
    std::abort();
  }
  // The server may close before taking everything; that is its right.
  for (std::size_t sent = 0; sent < input.size();) {
    ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) std::abort();  // the server neither answered nor closed
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed or reset: done
    output.append(buffer, static_cast<std::size_t>(n));
  }
  // The client sent the first FIN, so a plain close would leave this side in
  // TIME_WAIT; tens of thousands of runs would use up the loopback ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);

  const std::size_t header_blocks = count_of(input, "\n\r\n") + count_of(input, "\n\n");
  if (final_replies(output) > header_blocks + 1) std::abort();
  return 0;
}
