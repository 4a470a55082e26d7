/*
 * Builds three fixed replies once and copies them out, both to direct callers and in the function
 * stateless_answer returns. That function routes a request by method and path and takes it only
 * when the route is ping or not_found. When it returns false, it has written to neither head nor
 * reply.
 */
#include "server/stateless_routes.h"

#include "server/reply_sending.h"
#include "server/request_context.h"
#include "server/routes.h"

namespace strov {

namespace {

// Made once: they never change, and ping is answered at full request rate.
const Response& ping_reply() {
  // Initialised on first use, which the language guards when several threads arrive at once.
  static const Response reply = [] {
    JsonReply ok;
    ok.body.insert_or_assign("ok", true);
    return json_response(ok);
  }();
  return reply;
}

const Response& no_route_reply() {
  static const Response reply = json_response(error_reply(404, "no such route"));
  return reply;
}

const Response& cross_site_reply() {
  static const Response reply = json_response(error_reply(403, "cross-site request refused"));
  return reply;
}

}  // namespace

Response ping_response() { return ping_reply(); }

Response no_route_response() { return no_route_reply(); }

Response cross_site_response() { return cross_site_reply(); }

StatelessAnswer stateless_answer(AllowedOrigins allowed, TrustedProxies proxies) {
  return [allowed = std::move(allowed), proxies = std::move(proxies)](RequestHead& head, Response& reply) {
    const Route route = find_route(head.header.method(), cut_path(head.header.target()));
    if (route != Route::ping && route != Route::not_found) return false;
    // Set before the cross-site check, so its 403 is counted under the same label as the 404.
    head.meter.route = route_label(route);
    if (route == Route::ping) {
      reply = ping_reply();
    } else {
      reply = refuses_cross_site(head, allowed, proxies) ? cross_site_reply() : no_route_reply();
    }
    return true;
  };
}

}  // namespace strov
