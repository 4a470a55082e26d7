// Opening listening sockets: on the first of several TCP addresses that takes
// it (shared by the main listener and the scrape listener), or on a Unix
// socket file for the reverse proxy; and telling what an accepted peer is.

#ifndef STROV_HTTP_LISTENING_SOCKET_H_
#define STROV_HTTP_LISTENING_SOCKET_H_

#include <sys/types.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace strov {

// An acceptor for TCP and Unix stream sockets alike, bound to the executor
// type of the I/O context it belongs to.
using StreamAcceptor =
    boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol, boost::asio::io_context::executor_type>;

// Opens, binds and listens `acceptor` on the first endpoint that takes it.
// On failure the acceptor is closed and the description of the last
// attempt's error returned.
std::optional<std::string> listen_on_first(boost::asio::ip::tcp::acceptor& acceptor,
                                           const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
std::optional<std::string> listen_on_first(StreamAcceptor& acceptor,
                                           const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// A socket file this process bound: its path and the file it made there, so
// that it removes that file only, never one another process put there since.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

struct UnixListening {
  std::optional<SocketFile> file;  // set on success
  std::string error;               // the description of the failure otherwise
};

// Opens, binds and listens `acceptor` on a Unix stream socket at `path`,
// made with mode `file_mode` whatever the umask (0660: only its owner and
// group may connect): the umask is changed around the bind, so this must run
// before other threads create files. A socket file a dead process left there is
// replaced; anything else at the path (a file that is not a socket, a socket
// that something listens on, one that cannot be probed) is left alone and
// fails the bind. On failure the acceptor is closed.
UnixListening listen_on_unix_socket(StreamAcceptor& acceptor, const std::string& path, mode_t file_mode = 0660);

// Removes the socket file if it is still the one this process made.
void remove_socket_file(const SocketFile& file);

// The TCP endpoint `endpoint` holds; none for another family (a Unix socket).
std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint_of(
    const boost::asio::generic::stream_protocol::endpoint& endpoint);

}  // namespace strov

#endif  // STROV_HTTP_LISTENING_SOCKET_H_
