/*
 * Condenses a request head into the method, path and client key, copying the path so the context
 * doesn't point into the head.
 */
#include "exchange/request_context.h"

#include <vector>

namespace strov {

// With no "?", find gives npos and substr keeps everything; "/a?b?c" gives "/a".
std::string_view cut_path(std::string_view target) { return target.substr(0, target.find('?')); }

bool from_trusted_proxy(const RequestHead& head, const TrustedProxies& proxies) {
  return head.from_proxy_socket || (head.peer && is_trusted_proxy(proxies, *head.peer));
}

std::string peer_ip_text(const RequestHead& head, const TrustedProxies& proxies) {
  std::vector<std::string_view> forwarded_for;
  // A TCP peer can't be a trusted proxy when none are configured, so the header lookup is skipped.
  if (head.from_proxy_socket || (head.peer && !proxies.empty())) {
    auto [first, last] = head.header.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) forwarded_for.push_back(field->value());
  }
  return request_client_key(proxies, head.peer, head.from_proxy_socket, forwarded_for);
}

RequestContext build_request_context(const RequestHead& head, const TrustedProxies& proxies) {
  return RequestContext{
      .method = head.header.method(),
      .path = std::string(cut_path(head.header.target())),
      .peer_ip = peer_ip_text(head, proxies),
  };
}

}  // namespace strov
