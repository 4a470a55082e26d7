// The route table: a request's handler is chosen by its exact method and path,
// and nothing else.

#ifndef STROV_SERVER_ROUTES_H_
#define STROV_SERVER_ROUTES_H_

#include <ostream>  // before verb.hpp, which uses std::ostream without including it

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <string_view>

namespace strov {

enum class Route {
  ping,       // GET /api/ping
  me,         // GET /api/me
  signup,     // POST /api/signup
  login,      // POST /api/login
  logout,     // POST /api/logout
  get_world,  // GET /api/world
  put_world,  // PUT /api/world
  change_password,  // POST /api/password
  logout_all,       // POST /api/logout-all
  delete_account,   // POST /api/account/delete
  preflight,  // OPTIONS to any of the paths above: a browser asking first
  not_found,  // everything else
};

// Paths compare byte for byte: no decoding, no case folding, no
// normalisation, so "/api/ping/" and "/API/PING" find nothing.
Route find_route(boost::beast::http::verb method, std::string_view path);

// The index of route_labels the route's replies are counted under.
std::size_t route_label(Route route);

}  // namespace strov

#endif  // STROV_SERVER_ROUTES_H_
