// The per-request preamble: what the main loop knows about a request before
// it picks a handler.

#ifndef STROV_EXCHANGE_REQUEST_CONTEXT_H_
#define STROV_EXCHANGE_REQUEST_CONTEXT_H_

#include <ostream>  // before verb.hpp, which uses std::ostream without including it

#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_address.h"
#include "http/request.h"

namespace strov {

struct RequestContext {
  boost::beast::http::verb method;  // verb::unknown for a method the layer does not know
  std::string path;                 // the target before its first "?", taken as written
  std::string peer_ip;  // the client's rate-limit key (client_key); empty when the peer is unknown
};

// The request target up to its first "?"; the whole target when it has none.
std::string_view cut_path(std::string_view target);

// The key the client is counted under (request_client_key): client_key of
// the peer, or of the client a trusted proxy or the proxy's Unix socket
// forwarded the request for; empty when the HTTP layer could not tell the
// peer of a TCP connection.
std::string peer_ip_text(const RequestHead& head, const TrustedProxies& proxies);

// Whether the request came through a proxy whose forwarded fields are
// believed: over the proxy's Unix socket, or from a peer in `proxies`.
bool from_trusted_proxy(const RequestHead& head, const TrustedProxies& proxies);

// Built for every request before routing; never fails and never replies.
// Who is signed in is asked of the storage, only by the routes that need it.
RequestContext build_request_context(const RequestHead& head, const TrustedProxies& proxies);

}  // namespace strov

#endif  // STROV_EXCHANGE_REQUEST_CONTEXT_H_
