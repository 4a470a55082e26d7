#include "server/routes.h"

namespace strov {

using boost::beast::http::verb;

Route find_route(verb method, std::string_view path) {
  switch (method) {
    case verb::get:
      if (path == "/api/ping") return Route::ping;
      break;
    default:
      break;
  }
  return Route::not_found;
}

}  // namespace strov
