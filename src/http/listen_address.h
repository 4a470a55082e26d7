// Turns the configured listen address into socket addresses: "host:port"
// for TCP, or "unix:PATH" for the reverse proxy's Unix socket.

#ifndef STROV_HTTP_LISTEN_ADDRESS_H_
#define STROV_HTTP_LISTEN_ADDRESS_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace strov {

// The outcome of resolving the configured listen address: the socket
// addresses to try in order, or the error's description.
struct ResolvedAddress {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // non-empty on success
  std::string error;                                      // empty on success
};

// Resolves "host:port". The host is one of
//   - an IPv4 literal in strict dotted-decimal form (exactly four decimal
//     parts, no leading zeros: what inet_pton accepts);
//   - an IPv6 literal in square brackets, optionally with a zone given as an
//     interface name or a decimal index ("[fe80::1%lo]");
//   - anything else, which is a host name looked up through the system
//     resolver (getaddrinfo, SOCK_STREAM, any family, in the resolver's order).
// The port follows the last ":" and is decimal 0-65535: digits only, no sign,
// no service name, not empty. An unbracketed host may not contain ':' (so an
// IPv6 literal must be bracketed), '[' , ']' or NUL.
//
// Syntax errors are described as "invalid socket address"; resolver failures
// as "failed to look up address information: " and the resolver's message.
// Literals never reach the resolver. Nothing is bound here.
ResolvedAddress resolve_listen_address(std::string_view text);

// Whether `text` names a Unix socket: it starts with "unix:". Such an address
// is never resolved as a host.
bool names_unix_socket(std::string_view text);

// The path of "unix:PATH", or the error's description. The path is a file
// name, relative to the working directory unless it starts with '/'; it must
// not be empty, hold NUL, or be longer than a socket address holds (107 bytes).
// An empty path would name Linux's abstract namespace, where no file mode
// keeps anybody out.
struct UnixSocketPath {
  std::string path;   // non-empty on success
  std::string error;  // empty on success
};
UnixSocketPath unix_socket_path(std::string_view text);

}  // namespace strov

#endif  // STROV_HTTP_LISTEN_ADDRESS_H_
