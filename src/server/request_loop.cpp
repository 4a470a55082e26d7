#include "server/request_loop.h"

#include "accounts/self_service.h"
#include "exchange/reply_sending.h"
#include "json/body_json.h"
#include "exchange/request_context.h"
#include "origins/cross_site.h"
#include "os/periodic_wake.h"
#include "os/wall_clock.h"
#include "server/cross_site_gate.h"
#include "server/local_routes.h"
#include "server/routes.h"
#include "sessions/me_route.h"

namespace strov {
namespace {

// The most of a signup or login body that can matter: a name of 20 bytes
// and a password of 100, each as JSON escapes of six characters a byte,
// fit many times over. A body announced longer is not read, so it takes no
// real share of the buffer budget, and reads as no JSON: the usual 400 of a
// missing name.
constexpr BodyCap account_body_cap{.bytes = 4096, .refuse_longer = true};

// A password change or a delete once its body has arrived: the body is read
// first (the request's text goes with the reply), then the session.
void answer_password_route(Request request, Route route, std::string_view text, Storage& storage) {
  PasswordAsk ask = read_password_ask(parse_body_json(text));
  with_current_user(std::move(request), unix_seconds_now(), storage,
                    [route, &storage, ask = std::move(ask)](Request request, CurrentUser user) mutable {
                      if (route == Route::change_password) {
                        storage.answer_change_password(std::move(request), user, std::move(ask));
                      } else {
                        storage.answer_delete_account(std::move(request), user, std::move(ask));
                      }
                    });
}

// Signup, login and the routes that check a password (a password change,
// a delete): the attempt is counted before anything else, from the same
// budget, and a refused one is answered without its body being read. A
// signup or login from another site's page (Gate::open_if_token_asked) is
// refused once its body is in unless it asks for the token.
void answer_account_attempt(Request request, Route route, Gate gate, const RequestContext& context, std::int64_t now,
                            Storage& storage, ServerMetrics& metrics) {
  storage.count_attempt(
      std::move(request), context.peer_ip, now,
      [route, gate, &storage, &metrics](Request request, AttemptVerdict verdict) {
        if (!verdict.admitted) {
          metrics.rate_limit_refusals.add();
          JsonReply slow_down = error_reply(429, "slow down a little");
          slow_down.extra_header = ReplyHeader{"Retry-After", std::to_string(verdict.retry_after_seconds)};
          send_json_reply(std::move(request), slow_down);
          return;
        }
        // The continuation runs on this thread later, after the body has
        // arrived; `storage` outlives the loop that runs it.
        read_body_text(
            std::move(request),
            [route, gate, &storage](Request request, BodyText body) {
              // A body past the cap is none of a signup's or a login's.
              const std::string_view text = body.cut_at_limit ? std::string_view() : body.text();
              if (gate == Gate::open_if_token_asked && !body_asks_for_token(text)) {
                respond(std::move(request), cross_site_response());
                return;
              }
              if (route == Route::signup) {
                storage.answer_signup(std::move(request), text);
              } else if (route == Route::change_password || route == Route::delete_account) {
                answer_password_route(std::move(request), route, text, storage);
              } else {
                storage.answer_login(std::move(request), text);
              }
            },
            account_body_cap);
      });
}

// The routes that need to know who is signed in, once that is known.
void answer_for_user(Request request, Route route, const CurrentUser& user, Storage& storage) {
  switch (route) {
    case Route::me:
      send_json_reply(std::move(request), me_reply(user));
      return;
    case Route::get_world:
      storage.answer_get_world(std::move(request), user);
      return;
    default:
      storage.answer_put_world(std::move(request), user);
      return;
  }
}

// Builds the request's context, routes it and runs its handler. A refused
// cross-site write is answered before any handler sees it, so none of them
// reads its body or counts it.
void dispatch_request(Request request, std::int64_t now, Storage& storage, const RequestRules& rules,
                      ServerMetrics& metrics) {
  const RequestContext context = build_request_context(request.head(), rules.trusted_proxies);
  const Route route = find_route(context.method, context.path);
  request.count_under(route_label(route));
  const Gate gate =
      cross_site_gate(judge_cross_site(request.head(), rules.allowed_origins, rules.trusted_proxies), route);
  if (gate == Gate::shut) {
    respond(std::move(request), cross_site_response());
    return;
  }
  // The routes that take a share of the buffer budget take it from the
  // client's part, whichever proxy the client comes through.
  if (route == Route::signup || route == Route::login || route == Route::get_world || route == Route::put_world ||
      route == Route::change_password || route == Route::delete_account) {
    request.charge_to(context.peer_ip);
  }
  switch (route) {
    case Route::ping:
      respond(std::move(request), ping_response());
      return;
    case Route::me:
    case Route::get_world:
    case Route::put_world:
      with_current_user(std::move(request), now, storage, [route, &storage](Request request, CurrentUser user) {
        answer_for_user(std::move(request), route, user, storage);
      });
      return;
    case Route::signup:
    case Route::login:
    case Route::change_password:
    case Route::delete_account:
      answer_account_attempt(std::move(request), route, gate, context, now, storage, metrics);
      return;
    case Route::logout:
      storage.answer_logout(std::move(request));
      return;
    case Route::logout_all:
      with_current_user(std::move(request), now, storage, [&storage](Request request, CurrentUser user) {
        storage.answer_logout_all(std::move(request), user);
      });
      return;
    case Route::preflight:  // answered where it was read; here only without the local answers
      answer_preflight(std::move(request), rules.allowed_origins);
      return;
    case Route::not_found:
      respond(std::move(request), no_route_response());
      return;
  }
}

}  // namespace

void run_request_loop(HttpServer& http, Storage& storage, const RequestRules& rules, ServerMetrics& metrics) {
  storage.publish(metrics);
  // An empty step every second: /api/me and world GETs are answered on the
  // threads that read them, so a server busy with those alone, or idle,
  // still frees what ended (sessions, and the gauge that counts them)
  // within a second. Stopped before the storage goes.
  const auto wake_the_loop = [&http] { http.resume_later(Request(), [](Request) {}); };
  PeriodicWake sweep_clock(std::chrono::seconds(1), wake_the_loop);
  http.run([&storage, &rules, &metrics, &wake_the_loop](HttpEvent event) {
    // A large backlog of ended state (the clock set far ahead) goes on in
    // steps of its own, queued behind the requests.
    const std::int64_t now = unix_seconds_now();
    if (storage.before_event(now)) wake_the_loop();
    if (event.resume) {
      event.resume(std::move(event.request));
    } else {
      dispatch_request(std::move(event.request), now, storage, rules, metrics);
    }
    storage.publish(metrics);
  });
}

}  // namespace strov
