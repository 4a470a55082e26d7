#include "server/stateless_routes.h"

#include "server/reply_sending.h"
#include "server/request_context.h"
#include "server/routes.h"

namespace strov {

Response ping_response() {
  JsonReply reply;
  reply.body.insert_or_assign("ok", true);
  return json_response(reply);
}

Response no_route_response() { return json_response(error_reply(404, "no such route")); }

bool answer_statelessly(RequestHead& head, Response& reply) {
  const Route route = find_route(head.header.method(), cut_path(head.header.target()));
  if (route != Route::ping && route != Route::not_found) return false;
  head.meter.route = route_label(route);
  reply = route == Route::ping ? ping_response() : no_route_response();
  return true;
}

}  // namespace strov
