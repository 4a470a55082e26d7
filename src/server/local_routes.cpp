#include "server/local_routes.h"

#include <utility>

#include "exchange/reply_sending.h"
#include "exchange/request_context.h"
#include "origins/cors.h"
#include "origins/cross_site.h"
#include "os/wall_clock.h"
#include "server/cross_site_gate.h"
#include "server/routes.h"
#include "sessions/me_route.h"

namespace strov {

namespace {

// Made once: they never change, and ping is answered at full request rate.
const Response& ping_reply() {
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

// Replies about an account and its world are that user's alone: neither a
// cache on the way nor the browser's own may keep them (a login's or
// signup's carries the session cookie). A client that keeps its own copy of
// the world still asks with If-None-Match and gets its 304.
bool is_private_route(Route route) {
  switch (route) {
    case Route::me:
    case Route::signup:
    case Route::login:
    case Route::logout:
    case Route::get_world:
    case Route::put_world:
    case Route::change_password:
    case Route::logout_all:
    case Route::delete_account:
      return true;
    case Route::ping:
    case Route::preflight:
    case Route::not_found:
      return false;
  }
  return false;
}

constexpr std::string_view private_reply_fields = "Cache-Control: no-store\r\n";

// The routes that need the session, when the shared reads know it; the
// request is left as it was otherwise. The same steps, in the same order,
// as the request thread's own (request_loop.cpp).
void answer_for_known_user(Request& request, Route route, const RequestRules& rules, const SharedReads& reads) {
  const RequestHead& head = request.head();
  if (cross_site_gate(judge_cross_site(head, rules.allowed_origins, rules.trusted_proxies), route) == Gate::shut) {
    request.count_under(route_label(route));
    respond(std::move(request), cross_site_reply());
    return;
  }
  std::optional<CurrentUser> user = reads.known_user(head, unix_seconds_now());
  if (!user) return;
  request.count_under(route_label(route));
  if (route == Route::me) {
    send_json_reply(std::move(request), me_reply(*user));
    return;
  }
  // The reply's share of the buffer budget is the client's, whichever
  // proxy it comes through.
  request.charge_to(peer_ip_text(head, rules.trusted_proxies));
  reads.answer_get_world(request, *user);
}

}  // namespace

Response ping_response() { return ping_reply(); }

Response no_route_response() { return no_route_reply(); }

Response cross_site_response() { return cross_site_reply(); }

void answer_preflight(Request request, const AllowedOrigins& allowed) {
  request.count_under(route_label(Route::preflight));
  switch (judge_preflight(request.head(), allowed)) {
    case Preflight::allowed: {
      request.add_reply_fields(preflight_reply_fields());
      Response no_content;
      no_content.status = 204;
      respond(std::move(request), std::move(no_content));
      return;
    }
    case Preflight::refused:
      respond(std::move(request), cross_site_reply());
      return;
    case Preflight::not_a_preflight:
      respond(std::move(request), no_route_reply());
      return;
  }
}

LocalAnswer local_answer(RequestRules rules, std::shared_ptr<const SharedReads> reads) {
  return [rules = std::move(rules), reads = std::move(reads)](Request& request) {
    const RequestHead& head = request.head();
    // Once here, whichever thread answers: every reply to the request gets them.
    request.add_reply_fields(cors_reply_fields(head, rules.allowed_origins));
    const Route route = find_route(head.header.method(), cut_path(head.header.target()));
    if (is_private_route(route)) request.add_reply_fields(private_reply_fields);
    switch (route) {
      case Route::ping:
        request.count_under(route_label(route));
        respond(std::move(request), ping_reply());
        return;
      case Route::not_found:
        request.count_under(route_label(route));
        respond(std::move(request),
                cross_site_gate(judge_cross_site(head, rules.allowed_origins, rules.trusted_proxies), route) == Gate::shut
                    ? cross_site_reply()
                    : no_route_reply());
        return;
      case Route::preflight:
        answer_preflight(std::move(request), rules.allowed_origins);
        return;
      case Route::me:
      case Route::get_world:
        answer_for_known_user(request, route, rules, *reads);
        return;
      default:
        return;  // they change state: the request thread's
    }
  };
}

}  // namespace strov
