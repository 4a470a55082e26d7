#include "server/request_loop.h"

#include "server/json_reply.h"
#include "server/request_context.h"
#include "server/routes.h"

namespace strov {
namespace {

void answer_ping(Request request) {
  JsonReply reply;
  reply.body.insert_or_assign("ok", true);
  send_json_reply(std::move(request), reply);
}

// Builds the request's context, routes it and runs its handler.
void dispatch_request(Request request) {
  RequestContext context = build_request_context(request.head());
  switch (find_route(context.method, context.path)) {
    case Route::ping:
      answer_ping(std::move(request));
      return;
    case Route::not_found:
      send_json_reply(std::move(request), error_reply(404, "no such route"));
      return;
  }
}

}  // namespace

void run_request_loop(HttpServer& http) {
  while (std::optional<HttpEvent> event = http.next_event()) {
    if (event->body) {
      BodyArrival& body = *event->body;
      body.then(std::move(event->request), std::move(body.text));
    } else {
      dispatch_request(std::move(event->request));
    }
  }
}

}  // namespace strov
