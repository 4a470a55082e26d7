/*
 * A small blocking HTTP/1.x client for tests, strict about the replies it accepts. A RawConnection
 * owns one socket and a buffer of bytes received but not yet consumed; fill appends to that
 * buffer, and take_line and take_bytes cut from its front. read_response builds a whole reply from
 * those pieces and leaves any bytes after a framed reply for the next read. Malformed replies and
 * timeouts while reading one are thrown as std::runtime_error, so a test stops with a message. The
 * http_exchange functions wrap connect, send and read for a single request.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "text/ascii_text.h"

namespace strov::test {
namespace {

using Clock = std::chrono::steady_clock;

// Longest status or header line accepted: a runaway line means the server sent
// something that is not an HTTP head, and the test should fail instead of
// buffering forever.
constexpr std::size_t kMaxLineBytes = 1 << 20;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Reads errno, so call it before anything else can change the value left by the failed call.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Never negative, because poll takes a negative timeout as "wait forever". A part of a millisecond
// is cut off: 0.4 ms left gives 0, and poll then only checks and returns.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(left.count());
}

// Waits for `events` on fd until the deadline; false on timeout.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each pass, so a signal that interrupts poll does not
    // lengthen the wait.
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    // An error or hang-up also makes poll return above zero. True therefore means the next socket
    // call will show what happened, not that data is there.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) fail_errno("poll");
  }
}

// Errors that mean the peer dropped the connection. The reading methods treat them as an end of
// the connection, not as a failure of the test.
bool is_reset(int err) { return err == ECONNRESET || err == EPIPE || err == ECONNABORTED; }

std::size_t parse_length(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12abc" stops early at 'a', and a number too large for size_t
  // sets ec. Both fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    fail("bad Content-Length in response: '" + std::string(text) + "'");
  }
  return value;
}

// Chunk sizes are hexadecimal: "1a;x=y" gives 26. A "0x" prefix is refused, since from_chars stops
// at the 'x'.
std::size_t parse_chunk_size(std::string_view line) {
  std::string_view digits = line.substr(0, line.find(';'));  // chunk extensions follow ';'
  digits = trim_ows(digits);
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    fail("bad chunk size line in response: '" + std::string(line) + "'");
  }
  return value;
}

// Splits at the first colon only, so "A: b:c" gives "A" and "b:c". An empty value is accepted, an
// empty name is not.
std::pair<std::string, std::string> parse_field_line(const std::string& line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    fail("obsolete line folding in response: '" + line + "'");
  }
  auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) fail("bad header line in response: '" + line + "'");
  std::string_view name(line.data(), colon);
  // Catches "Host : t", where trimming would shorten the name.
  if (trim_ows(name).size() != name.size()) fail("white space in header name: '" + line + "'");
  return {std::string(name), std::string(trim_ows(std::string_view(line).substr(colon + 1)))};
}

// True when the last transfer coding listed is chunked.
bool ends_in_chunked(std::string_view codings) {
  // "gzip, chunked" gives true and "chunked, gzip" gives false: only a final chunked coding marks
  // where the body ends.
  auto comma = codings.rfind(',');
  std::string_view last = trim_ows(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  return iequals_ascii(last, "chunked");
}

}  // namespace

// Names match without regard to case. When a field is repeated, the first one received is
// returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals_ascii(field, name)) return value;
  }
  return std::nullopt;
}

// Names come in the order received, with their original spelling and with repeats kept.
std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

RawConnection::RawConnection(int fd) : fd_(fd) {}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  // Without this check, a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

// Setting fd_ to -1 makes a second call do nothing, so a test may close early and still let the
// destructor run.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int RawConnection::fd() const { return fd_; }

RawConnection RawConnection::connect_from(const std::string& source_ipv4, std::uint16_t port) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, source_ipv4.c_str(), &source.sin_addr) != 1 ||
      ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr) != 1) {
    fail("bad IPv4 address " + source_ipv4);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    fail("connect from " + source_ipv4 + ": " + error);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawConnection(fd);
}

RawConnection RawConnection::connect_unix(const std::string& path) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, because the copy below includes its terminating NUL.
  if (path.empty() || path.size() >= sizeof target.sun_path) fail("unusable socket path " + path);
  std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    std::string error = std::strerror(errno);
    ::close(fd);
    fail("connect " + path + ": " + error);
  }
  return RawConnection(fd);
}

RawConnection RawConnection::connect(std::uint16_t port, const std::string& host, std::optional<int> receive_buffer) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    fail("resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  // Tries each resolved address in turn until one connects; a name may resolve to both IPv6 and
  // IPv4 while the server listens on just one of them.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking only while connecting, so that the wait can be bounded. The flag is cleared
    // again before the connection is returned.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Must come before connect: TCP settles its window scaling during the handshake.
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A full accept backlog drops the SYN and the kernel retries for minutes; bound it.
        if (wait_for(fd, POLLOUT, Clock::now() + std::chrono::seconds(5))) {
          // Writable only says that the attempt has ended. SO_ERROR replaces the EINPROGRESS in
          // err with the result, 0 for a connection.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    if (err != 0) {
      last_error = std::strerror(err);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Bytes go out as the test writes them: a one-byte trickle must not wait
    // for delayed acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return RawConnection(fd);
  }
  ::freeaddrinfo(found);
  fail("connect " + host + ":" + service + ": " + last_error);
}

// Sends everything, however many calls that takes. On false, errno still holds the reason, which
// send reports, and some of the bytes may already have gone out.
bool RawConnection::try_send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // caller made it non-blocking
      wait_for(fd_, POLLOUT, Clock::now() + std::chrono::seconds(60));
      continue;
    }
    return false;
  }
  return true;
}

void RawConnection::send(std::string_view bytes) {
  if (!try_send(bytes)) fail_errno("send");
}

// Adds the result of one successful recv to buffer_. False means the peer ended the connection;
// running out of time throws instead, so callers need to handle only the first.
bool RawConnection::fill(Clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    if (!wait_for(fd_, POLLIN, deadline)) fail("timed out waiting for the server's response");
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (is_reset(errno)) return false;
    fail_errno("recv");
  }
}

std::string RawConnection::take_line(Clock::time_point deadline) {
  std::size_t searched = 0;
  for (;;) {
    // Starts one byte back because a CRLF may be split between two reads: after "abc\r", searched
    // is 4 and the next search begins at 3, on the '\r'.
    auto end = buffer_.find("\r\n", searched > 0 ? searched - 1 : 0);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    // Tested only when the buffer holds no CRLF, so a large body already received behind a short
    // line does not trip it.
    if (buffer_.size() > kMaxLineBytes) fail("response line longer than 1 MiB");
    searched = buffer_.size();
    if (!fill(deadline)) fail("connection closed before the response was complete");
  }
}

std::string RawConnection::take_bytes(std::size_t count, Clock::time_point deadline) {
  // A count of 0 returns at once without reading. Bytes beyond count stay buffered.
  while (buffer_.size() < count) {
    if (!fill(deadline)) fail("connection closed before the response body was complete");
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

HttpResponse RawConnection::read_response(bool head_request, std::chrono::milliseconds timeout) {
  // One deadline covers the whole reply, so a server that trickles bytes cannot renew the time
  // with each read.
  const auto deadline = Clock::now() + timeout;
  HttpResponse response;

  const std::string status_line = take_line(deadline);
  {
    auto first_space = status_line.find(' ');
    // In "HTTP/1.1 200 OK" first_space is 8, the code is at 9 to 11 and the reason starts at 13.
    // "HTTP/1.1 200", 12 bytes long, just passes and leaves the reason empty.
    if (status_line.rfind("HTTP/", 0) != 0 || first_space == std::string::npos ||
        status_line.size() < first_space + 4) {
      fail("bad status line: '" + status_line + "'");
    }
    response.version = status_line.substr(0, first_space);
    std::string_view code = std::string_view(status_line).substr(first_space + 1, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
    if (ec != std::errc() || end != code.data() + 3) fail("bad status code: '" + status_line + "'");
    std::size_t after_code = first_space + 4;
    if (status_line.size() > after_code) {
      if (status_line[after_code] != ' ') fail("bad status line: '" + status_line + "'");
      response.reason = status_line.substr(after_code + 1);
    }
  }
  for (;;) {
    std::string line = take_line(deadline);
    if (line.empty()) break;
    response.headers.push_back(parse_field_line(line));
  }

  // Decided before the framing headers are looked at: a reply to HEAD or a 304 may carry a
  // Content-Length with no body behind it, and reading one would wait until the deadline. A 1xx
  // reply is returned by itself, so the final reply needs another call.
  const bool no_body = head_request || (response.status >= 100 && response.status < 200) ||
                       response.status == 204 || response.status == 304;
  if (no_body) return response;

  // Transfer-Encoding takes precedence over Content-Length. If its last coding is not chunked, the
  // length is ignored and the body runs to the end of the connection.
  if (auto codings = response.header("Transfer-Encoding")) {
    if (ends_in_chunked(*codings)) {
      response.chunked = true;
      for (;;) {
        // For "5\r\nhello\r\n0\r\n\r\n" this reads 5, takes "hello" and the empty line after it,
        // then reads 0 and stops.
        std::size_t size = parse_chunk_size(take_line(deadline));
        if (size == 0) break;
        response.body += take_bytes(size, deadline);
        if (!take_line(deadline).empty()) fail("chunk data not followed by CRLF");
      }
      // Runs even when there are no trailers, since the blank line that ends the message must be
      // consumed before another reply can be read.
      for (;;) {
        std::string line = take_line(deadline);
        if (line.empty()) break;
        response.trailers.push_back(parse_field_line(line));
      }
      return response;
    }
  } else if (auto length = response.header("Content-Length")) {
    std::size_t size = parse_length(*length);
    for (const auto& [name, value] : response.headers) {
      // Compares numbers, not text, so repeats of "5" and "05" agree.
      if (iequals_ascii(name, "Content-Length") && parse_length(value) != size) {
        fail("conflicting Content-Length headers in response");
      }
    }
    response.body = take_bytes(size, deadline);
    return response;
  }
  // No framing: the body runs until the server closes.
  while (fill(deadline)) {
  }
  // Everything left in the buffer is the body. The clear that follows is needed because a
  // moved-from string has no specified content.
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

// Returns raw bytes without parsing them, starting with those already buffered. While the peer
// keeps the connection open this lasts the full wait, even after data has come.
std::string RawConnection::read_available(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string bytes = std::move(buffer_);
  buffer_.clear();
  char chunk[65536];
  while (wait_for(fd_, POLLIN, deadline)) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // EOF or reset
  }
  return bytes;
}

// True on an orderly close or a reset, false if the connection is still open at the timeout.
// Buffered and arriving bytes are thrown away, so read any reply that matters first.
bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  buffer_.clear();
  char chunk[65536];
  while (wait_for(fd_, POLLIN, deadline)) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Data still in flight comes before the end of the stream, so it has to be read past.
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (is_reset(errno)) return true;
    fail_errno("recv");
  }
  return false;
}

// Closes only the sending side: the server sees the end of the input, and its reply can still be
// read.
void RawConnection::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) fail_errno("shutdown");
}

void RawConnection::set_receive_buffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) fail_errno("SO_RCVBUF");
}

void RawConnection::set_reset_on_close() {
  // Lingering on with zero seconds makes closing a TCP socket drop unsent data and send a reset in
  // place of the normal close. It takes effect at close or in the destructor.
  linger option{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) fail_errno("SO_LINGER");
}

// Pass head_request for a HEAD request, or read_response will wait for the body its headers
// announce. The connection closes on return.
HttpResponse http_exchange(std::uint16_t port, std::string_view raw_request, bool head_request) {
  RawConnection connection = RawConnection::connect(port);
  connection.send(raw_request);
  return connection.read_response(head_request);
}

HttpResponse http_exchange_unix(const std::string& path, std::string_view raw_request) {
  RawConnection connection = RawConnection::connect_unix(path);
  connection.send(raw_request);
  return connection.read_response();
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for an unused port, and getsockname below reads back which one it
  // chose.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    fail_errno("bind 127.0.0.1:0");
  }
  ::close(fd);
  // The socket is closed by now so that the caller can bind the port itself; nothing reserves it
  // in between.
  return ntohs(address.sin_port);
}

}  // namespace strov::test
