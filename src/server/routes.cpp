/*
 * Turns a request's method and path into a Route, and a Route into the index its replies are
 * counted under. The method is switched on first, so a known path asked for with the wrong method
 * ends as not_found, just like an unknown path.
 */
#include "server/routes.h"

#include "metrics/server_metrics.h"

namespace strov {

using boost::beast::http::verb;

namespace {

// Must list every path find_route matches below: one left out would still be served, but its
// OPTIONS request would end as not_found.
bool is_api_path(std::string_view path) {
  return path == "/api/ping" || path == "/api/me" || path == "/api/signup" || path == "/api/login" ||
         path == "/api/logout" || path == "/api/world" || path == "/api/password" || path == "/api/logout-all" ||
         path == "/api/account/delete";
}

}  // namespace

Route find_route(verb method, std::string_view path) {
  switch (method) {
    case verb::get:
      if (path == "/api/ping") return Route::ping;
      if (path == "/api/me") return Route::me;
      if (path == "/api/world") return Route::get_world;
      break;
    case verb::post:
      if (path == "/api/signup") return Route::signup;
      if (path == "/api/login") return Route::login;
      if (path == "/api/logout") return Route::logout;
      if (path == "/api/password") return Route::change_password;
      if (path == "/api/logout-all") return Route::logout_all;
      if (path == "/api/account/delete") return Route::delete_account;
      break;
    case verb::put:
      if (path == "/api/world") return Route::put_world;
      break;
    case verb::options:
      if (is_api_path(path)) return Route::preflight;
      break;
    default:
      break;
  }
  return Route::not_found;
}

// The numbers must follow the order of route_labels. There is no default case, so a compiler that
// warns about unhandled enumerators points out a new Route; without a case it counts as
// other_route.
std::size_t route_label(Route route) {
  switch (route) {
    case Route::ping:
      return 0;
    case Route::me:
      return 1;
    case Route::signup:
      return 2;
    case Route::login:
      return 3;
    case Route::logout:
      return 4;
    case Route::get_world:
      return 5;
    case Route::put_world:
      return 6;
    case Route::change_password:  // rare: counted with the rest
    case Route::logout_all:
    case Route::delete_account:
    case Route::preflight:  // no label of its own: few, and cached by browsers
    case Route::not_found:
      break;
  }
  return other_route;
}

}  // namespace strov
