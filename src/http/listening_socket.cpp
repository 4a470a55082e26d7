#include "http/listening_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>

#include "os/file_cleanup.h"
#include "os/log.h"

namespace strov {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using generic_stream = asio::generic::stream_protocol;

template <typename Acceptor>
std::optional<std::string> listen_on_first_of(Acceptor& acceptor, const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code error = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    const typename Acceptor::endpoint_type bound(endpoint);
    acceptor.close(error);
    acceptor.open(bound.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(bound, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) return std::nullopt;
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return os_error_text(error.value());
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
  return address;
}

// What is at the path a socket is to be bound to.
enum class PathState { free, stale_socket, in_use };
struct PathProbe {
  PathState state = PathState::free;
  std::string error;  // in_use: why it cannot be taken
};

// A socket file is stale when connecting to it is refused: nothing listens
// on it any more. The probe does not block, even on a listener whose
// backlog is full (that is EAGAIN: in use).
PathProbe probe_socket_path(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return {PathState::in_use, os_error_text(errno)};
  }
  if (!S_ISSOCK(status.st_mode)) return {PathState::in_use, "the path is taken by a file that is not a socket"};
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return {PathState::in_use, os_error_text(errno)};
  const sockaddr_un address = unix_address(path);
  const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_errno = errno;
  ::close(probe);
  if (result != 0 && connect_errno == ECONNREFUSED) return {PathState::stale_socket, {}};
  if (result == 0 || connect_errno == EAGAIN || connect_errno == EINPROGRESS) {
    return {PathState::in_use, os_error_text(EADDRINUSE)};
  }
  return {PathState::in_use, os_error_text(connect_errno)};
}

}  // namespace

std::optional<std::string> listen_on_first(tcp::acceptor& acceptor, const std::vector<tcp::endpoint>& endpoints) {
  return listen_on_first_of(acceptor, endpoints);
}

std::optional<std::string> listen_on_first(StreamAcceptor& acceptor, const std::vector<tcp::endpoint>& endpoints) {
  return listen_on_first_of(acceptor, endpoints);
}

UnixListening listen_on_unix_socket(StreamAcceptor& acceptor, const std::string& path, mode_t file_mode) {
  auto failed = [&acceptor](std::string error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return UnixListening{std::nullopt, std::move(error)};
  };
  // A longer name does not fit a socket address (sun_path keeps a byte for
  // its NUL): refused here, for every caller, rather than cut short.
  constexpr std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > longest) return failed("socket path longer than " + std::to_string(longest) + " bytes");
  const PathProbe probe = probe_socket_path(path);
  if (probe.state == PathState::in_use) return failed(probe.error);
  if (probe.state == PathState::stale_socket && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return failed(os_error_text(errno));
  }

  boost::system::error_code error;
  acceptor.close(error);
  acceptor.open(generic_stream(AF_UNIX, 0), error);
  if (error) return failed(os_error_text(error.value()));
  // The file is made with its final mode: a wider one, even for a moment,
  // would let any local user connect and speak as the proxy (or the admin).
  const mode_t previous_umask = ::umask(0777 & ~file_mode);
  acceptor.bind(generic_stream::endpoint(asio::local::stream_protocol::endpoint(path)), error);
  ::umask(previous_umask);
  if (error) return failed(os_error_text(error.value()));

  SocketFile file{.path = path};
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int lstat_errno = errno;
    return failed(os_error_text(lstat_errno));
  }
  file.device = status.st_dev;
  file.inode = status.st_ino;
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    remove_socket_file(file);
    return failed(os_error_text(error.value()));
  }
  return UnixListening{std::move(file), {}};
}

void remove_socket_file(const SocketFile& file) {
  unlink_if_same_file(file.path.c_str(), file.device, file.inode);
}

std::optional<tcp::endpoint> tcp_endpoint_of(const generic_stream::endpoint& endpoint) {
  const sockaddr* address = endpoint.data();
  if (address->sa_family == AF_INET && endpoint.size() >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    return tcp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)), ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6 && endpoint.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return tcp::endpoint(asio::ip::address_v6(bytes, v6.sin6_scope_id), ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace strov
