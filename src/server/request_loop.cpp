#include "server/request_loop.h"

#include "accounts/account_routes.h"
#include "json/body_json.h"
#include "os/wall_clock.h"
#include "server/reply_sending.h"
#include "server/request_context.h"
#include "server/routes.h"
#include "sessions/me_route.h"
#include "worlds/world_routes.h"

namespace strov {
namespace {

void answer_ping(Request request) {
  JsonReply reply;
  reply.body.insert_or_assign("ok", true);
  send_json_reply(std::move(request), reply);
}

// Signup and login: the attempt is counted before anything else, and a
// refused one is answered without its body being read.
void answer_account_attempt(Request request, Route route, const RequestContext& context, ServerState& state) {
  if (!admit_attempt(state.limiter, context.peer_ip, unix_seconds_now())) {
    send_json_reply(std::move(request), error_reply(429, "slow down a little"));
    return;
  }
  // The continuation runs on this thread later, after the body has arrived;
  // `state` outlives the loop that runs it.
  read_body_text(std::move(request), [route, &state](Request request, std::string text) {
    boost::json::value body = parse_body_json(text);
    JsonReply reply = route == Route::signup
                          ? signup_reply(body, state.users, state.users_file, state.sessions)
                          : login_reply(body, state.users, state.sessions);
    send_json_reply(std::move(request), reply);
  });
}

// Loading a world reads the file system and nothing the main thread owns, so
// it runs on the request's HTTP thread: reading and checking a large world
// would otherwise hold up every request behind it. A save is a rename, so a
// load that meets one sees either document whole.
void answer_get_world(Request request, const RequestContext& context, const WorldStore& worlds) {
  respond_with(std::move(request), [current_user = context.current_user, worlds] {
    WorldFetch fetched = world_get_reply(current_user, worlds);
    if (std::string* document = std::get_if<std::string>(&fetched)) return json_text_response(std::move(*document));
    return json_response(std::get<JsonReply>(fetched));
  });
}

// A PUT without a signed-in user is refused before its body is read, so it
// gets no 100 Continue and its body is never looked at.
void answer_put_world(Request request, const RequestContext& context, const WorldStore& worlds) {
  if (!context.current_user) {
    send_json_reply(std::move(request), error_reply(401, "not signed in"));
    return;
  }
  // `worlds` lives in the state, which outlives the loop that runs this.
  read_body_text(std::move(request), [user = *context.current_user, &worlds](Request request, std::string text) {
    send_json_reply(std::move(request), world_put_reply(user, text, worlds));
  });
}

// Builds the request's context, routes it and runs its handler.
void dispatch_request(Request request, ServerState& state) {
  const RequestContext context = build_request_context(request.head(), state.sessions);
  const Route route = find_route(context.method, context.path);
  switch (route) {
    case Route::ping:
      answer_ping(std::move(request));
      return;
    case Route::me:
      send_json_reply(std::move(request), me_reply(context.current_user));
      return;
    case Route::signup:
    case Route::login:
      answer_account_attempt(std::move(request), route, context, state);
      return;
    case Route::logout: {
      JsonReply reply = logout_reply(state.sessions, request.head().header);
      send_json_reply(std::move(request), reply);
      return;
    }
    case Route::get_world:
      answer_get_world(std::move(request), context, state.worlds);
      return;
    case Route::put_world:
      answer_put_world(std::move(request), context, state.worlds);
      return;
    case Route::not_found:
      send_json_reply(std::move(request), error_reply(404, "no such route"));
      return;
  }
}

}  // namespace

void run_request_loop(HttpServer& http, ServerState& state) {
  while (std::optional<HttpEvent> event = http.next_event()) {
    if (event->body) {
      BodyArrival& body = *event->body;
      body.then(std::move(event->request), std::move(body.text));
    } else {
      dispatch_request(std::move(event->request), state);
    }
  }
}

}  // namespace strov
