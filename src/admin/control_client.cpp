/*
 * Sends one request line over a Unix socket and waits for one reply line, up to a deadline. The
 * outcome is sorted into three cases: a parsed answer, nobody listening, or a failure with its
 * text. Once the request has been sent, a failure no longer means that nothing happened, and the
 * messages for a timeout and a closed connection say so.
 */
#include "admin/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/log.h"

namespace strov {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor however the exchange ends.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

ControlExchange failure(std::string error) { return {ControlReach::failed, {}, std::move(error)}; }

// Writes all of `bytes`; false with errno set otherwise.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would by
    // default end the process before any message is printed.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // A send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

ControlExchange ask_server(const std::filesystem::path& path, const ControlRequest& request,
                           std::chrono::milliseconds timeout) {
  const std::string shown = path.string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address field must hold the path and its ending zero byte, so a path as long as the field
  // is already too long. The copy below relies on this test.
  if (shown.size() >= sizeof address.sun_path) return {ControlReach::no_server, {}, {}};
  std::memcpy(address.sun_path, shown.c_str(), shown.size() + 1);

  Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return failure("can't make a socket: " + os_error_text(errno));
  int connected;
  do {
    connected = ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No file, or one a stopped server left: nobody to ask.
    if (errno == ENOENT || errno == ECONNREFUSED) return {ControlReach::no_server, {}, {}};
    return failure("can't connect to " + shown + ": " + os_error_text(errno));
  }
  if (!write_all(socket.fd, control_request_line(request))) {
    return failure("can't send to " + shown + ": " + os_error_text(errno));
  }

  // One fixed deadline covers the whole reply, so a server sending a few bytes at a time cannot
  // stretch the wait. Connecting and sending are not counted in it.
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string line;
  char buffer[1024];
  // The cap is tested between reads, so the line can pass it by at most one buffer of 1024 bytes.
  while (line.find('\n') == std::string::npos && line.size() <= control_line_cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than a whole millisecond left counts as time run out.
    if (left.count() <= 0) {
      return failure("no answer from the server within " + std::to_string(timeout.count() / 1000) +
                     " s; the change may still be made: see list");
    }
    pollfd waiting{.fd = socket.fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return failure("can't read from " + shown + ": " + os_error_text(errno));
    // A poll that timed out or was interrupted goes round again, where the time left is worked out
    // afresh.
    if (ready <= 0) continue;
    const ssize_t got = ::read(socket.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure("can't read from " + shown + ": " + os_error_text(errno));
    if (got == 0) {
      return failure("the server closed " + shown +
                     " without an answer (it may be stopping); the change may or may not be made: see list");
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = line.find('\n');
  // Bytes after the first newline are ignored. A line that passed the cap without a newline is
  // treated like a reply that does not parse.
  std::optional<ControlReply> reply =
      end == std::string::npos ? std::nullopt : parse_control_reply(std::string_view(line).substr(0, end));
  if (!reply) return failure("the server's answer on " + shown + " is not one this command knows");
  return {ControlReach::answered, std::move(*reply), {}};
}

}  // namespace strov
