#include "server/request_loop.h"

#include "accounts/account_routes.h"
#include "os/wall_clock.h"
#include "server/account_handlers.h"
#include "server/cross_site.h"
#include "server/periodic_wake.h"
#include "server/reply_sending.h"
#include "server/request_context.h"
#include "server/routes.h"
#include "server/stateless_routes.h"
#include "server/world_handlers.h"
#include "server/workers.h"
#include "sessions/me_route.h"

namespace strov {
namespace {

// The most of a signup or login body that can matter: a name of 20 bytes
// and a password of 100, each as JSON escapes of six characters a byte,
// fit many times over. A body announced longer is not read, so it takes no
// real share of the buffer budget, and reads as no JSON: the usual 400 of a
// missing name.
constexpr BodyCap account_body_cap{.bytes = 4096, .refuse_longer = true};

// The gauges only the request thread can read, published for the scrape.
void publish_table_sizes(const ServerState& state, ServerMetrics& metrics) {
  metrics.sessions_open.set(static_cast<std::int64_t>(state.sessions.size()));
  metrics.accounts.set(static_cast<std::int64_t>(state.users.size()));
}

// Signup and login: the attempt is counted before anything else, and a
// refused one is answered without its body being read.
void answer_account_attempt(Request request, Route route, const RequestContext& context, std::int64_t now,
                            ServerState& state, Workers& workers) {
  if (!admit_attempt(state.limiter, context.peer_ip, now)) {
    workers.metrics.rate_limit_refusals.add();
    send_json_reply(std::move(request), error_reply(429, "slow down a little"));
    return;
  }
  // The continuation runs on this thread later, after the body has arrived;
  // `state` and `workers` outlive the loop that runs it.
  read_body_text(
      std::move(request),
      [route, &state, &workers](Request request, BodyText body) {
        // A body past the cap is none of a signup's or a login's.
        const std::string_view text = body.cut_at_limit ? std::string_view() : body.text();
        if (route == Route::signup) {
          answer_signup(std::move(request), text, state, workers);
        } else {
          answer_login(std::move(request), text, state, workers);
        }
      },
      account_body_cap);
}

// Builds the request's context, routes it and runs its handler. A refused
// cross-site write is answered before any handler sees it, so none of them
// reads its body or counts it.
void dispatch_request(Request request, std::int64_t now, ServerState& state, Workers& workers) {
  const RequestContext context = build_request_context(request.head(), state.sessions, state.trusted_proxies, now);
  const Route route = find_route(context.method, context.path);
  request.count_under(route_label(route));
  if (refuses_cross_site(request.head(), state.allowed_origins, state.trusted_proxies)) {
    respond(std::move(request), cross_site_response());
    return;
  }
  // The routes that take a share of the buffer budget take it from the
  // client's part, whichever proxy the client comes through.
  if (route == Route::signup || route == Route::login || route == Route::get_world || route == Route::put_world) {
    request.charge_to(context.peer_ip);
  }
  switch (route) {
    case Route::ping:
      respond(std::move(request), ping_response());
      return;
    case Route::me:
      send_json_reply(std::move(request), me_reply(context.current_user));
      return;
    case Route::signup:
    case Route::login:
      answer_account_attempt(std::move(request), route, context, now, state, workers);
      return;
    case Route::logout: {
      JsonReply reply = logout_reply(state.sessions, request.head().header);
      send_json_reply(std::move(request), reply);
      return;
    }
    case Route::get_world:
      answer_get_world(std::move(request), context.current_user, state.worlds);
      return;
    case Route::put_world:
      answer_put_world(std::move(request), context.current_user, state, workers);
      return;
    case Route::not_found:
      respond(std::move(request), no_route_response());
      return;
  }
}

}  // namespace

void run_request_loop(HttpServer& http, ServerState& state, ServerMetrics& metrics) {
  // Declared after `state` is made and gone before it: the pools' threads
  // have stopped before the tables their results refer to.
  Workers workers(
      [&http](Request request, Resumption resume) { http.resume_later(std::move(request), std::move(resume)); },
      metrics);
  publish_table_sizes(state, metrics);
  // An empty step now and then, so that sessions that end while no request
  // comes are freed, and the gauge counts them out, within a minute. Stopped
  // before `workers` and `state` go.
  const auto wake_the_loop = [&http] { http.resume_later(Request(), [](Request) {}); };
  PeriodicWake sweep_clock(std::chrono::minutes(1), wake_the_loop);
  http.run([&state, &metrics, &workers, &wake_the_loop](HttpEvent event) {
    // Ended sessions are freed here, a bounded batch per event, so each event
    // pays only for those that ended since the one before; lookups refuse an
    // ended session even before it is freed. A larger backlog (the clock set
    // far ahead) goes on in steps of its own, queued behind the requests.
    const std::int64_t now = unix_seconds_now();
    if (end_expired_sessions(state.sessions, now) == sessions_swept_per_call) wake_the_loop();
    if (event.resume) {
      event.resume(std::move(event.request));
    } else {
      dispatch_request(std::move(event.request), now, state, workers);
    }
    publish_table_sizes(state, metrics);
  });
}

}  // namespace strov
