#include "http/listening_socket.h"

#include <boost/asio/error.hpp>

#include "os/log.h"

namespace strov {

std::optional<std::string> listen_on_first(boost::asio::ip::tcp::acceptor& acceptor,
                                           const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code error = boost::asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    acceptor.close(error);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(tcp::socket::max_listen_connections, error);
    if (!error) return std::nullopt;
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return os_error_text(error.value());
}

}  // namespace strov
