/*
 * Gathers method, path, peer address and current user from a request head into one RequestContext.
 */
#include "server/request_context.h"

#include "http/ip_text.h"

namespace strov {

// Without a '?', find gives npos and substr keeps everything; the result still points into
// `target`.
std::string_view cut_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string peer_ip_text(const RequestHead& head) {
  return head.peer ? ip_address_text(*head.peer) : std::string();
}

RequestContext build_request_context(const RequestHead& head, const SessionTable& sessions) {
  return RequestContext{
      .method = head.header.method(),
      .path = std::string(cut_path(head.header.target())),
      .peer_ip = peer_ip_text(head),
      .current_user = current_user(head.header, sessions),
  };
}

}  // namespace strov
