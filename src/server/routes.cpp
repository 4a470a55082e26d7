#include "server/routes.h"

namespace strov {

using boost::beast::http::verb;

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
      break;
    case verb::put:
      if (path == "/api/world") return Route::put_world;
      break;
    default:
      break;
  }
  return Route::not_found;
}

}  // namespace strov
