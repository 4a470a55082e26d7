// Opening a listening socket on the first of several addresses that takes
// it: shared by the main listener and the scrape listener.

#ifndef STROV_HTTP_LISTENING_SOCKET_H_
#define STROV_HTTP_LISTENING_SOCKET_H_

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace strov {

// Opens, binds and listens `acceptor` on the first endpoint that takes it.
// On failure the acceptor is closed and the description of the last
// attempt's error returned.
std::optional<std::string> listen_on_first(boost::asio::ip::tcp::acceptor& acceptor,
                                           const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace strov

#endif  // STROV_HTTP_LISTENING_SOCKET_H_
