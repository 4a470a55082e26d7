// A small blocking HTTP/1.x client over raw sockets, for tests where the exact
// bytes on the wire matter: requests are sent verbatim and responses are parsed
// strictly, so a stray byte from the server (a body after HEAD, a wrong length)
// shows up as a failed parse of the next response instead of being smoothed over.

#ifndef STROV_TESTS_SUPPORT_HTTP_CLIENT_H_
#define STROV_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strov::test {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // wire order, names as sent
  std::string body;  // de-chunked when chunked
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> trailers;  // chunked only

  // First header with this name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in wire order.
  std::vector<std::string> header_names() const;
};

// A blocking TCP or Unix-socket client over raw sockets, for tests where the
// exact bytes matter.
// Bytes received beyond one response stay buffered for the next read, so
// pipelined replies can be read one by one.
class RawConnection {
 public:
  // Tries each address `host` resolves to; throws std::runtime_error when none
  // connects within a few seconds.
  // `receive_buffer`, when set, is the socket's SO_RCVBUF from before the
  // handshake, so the window offered to the server is small from the start.
  static RawConnection connect(std::uint16_t port, const std::string& host = "127.0.0.1",
                               std::optional<int> receive_buffer = std::nullopt);
  // Like connect to 127.0.0.1, from the given local IPv4 address (any of
  // 127.0.0.0/8 works on Linux), so tests can act as several clients.
  static RawConnection connect_from(const std::string& source_ipv4, std::uint16_t port);

  // To a Unix stream socket at `path` (as a reverse proxy on the same
  // machine would); throws std::runtime_error when it does not connect.
  static RawConnection connect_unix(const std::string& path);

  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // Sends all bytes; throws std::runtime_error on failure. Never raises SIGPIPE.
  void send(std::string_view bytes);
  // Like send, but reports failure (peer gone, reset) as false: for tests in
  // which the server may legitimately close while the client is still sending.
  bool try_send(std::string_view bytes);

  // Reads one response (a 1xx interim response counts as one, with no body).
  // head_request: no body follows. Throws std::runtime_error on timeout, on a
  // malformed response, or on EOF before the response is complete.
  HttpResponse read_response(bool head_request = false,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Already-buffered bytes plus whatever arrives within `wait` (stops early at EOF).
  std::string read_available(std::chrono::milliseconds wait);
  // True when EOF or a reset is seen within `timeout`; data before it is discarded.
  bool closed_by_peer(std::chrono::milliseconds timeout);

  void shutdown_write();
  void set_receive_buffer(int bytes);  // SO_RCVBUF
  // Makes close() send a reset instead of a FIN (SO_LINGER with zero time).
  void set_reset_on_close();
  // Closes now (the destructor does nothing afterwards).
  void close();
  int fd() const;

 private:
  explicit RawConnection(int fd);

  // Appends what arrives before `deadline` to buffer_. Returns false at EOF or
  // reset; throws std::runtime_error at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Takes the next CRLF-terminated line from the buffer, reading as needed.
  std::string take_line(std::chrono::steady_clock::time_point deadline);
  std::string take_bytes(std::size_t count, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection; the connection is closed afterwards.
HttpResponse http_exchange(std::uint16_t port, std::string_view raw_request,
                           bool head_request = false);

// Like http_exchange, over the Unix socket at `path`.
HttpResponse http_exchange_unix(const std::string& path, std::string_view raw_request);

// A port that was free on 127.0.0.1 a moment ago (bind to port 0, read it, close).
std::uint16_t free_loopback_port();

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_HTTP_CLIENT_H_
