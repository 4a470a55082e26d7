/*
 * Combines the cross-site verdict with the route, and reads the body where those two leave it
 * open.
 */
#include "server/cross_site_gate.h"

#include "accounts/credentials.h"
#include "json/body_json.h"

namespace strov {

Gate cross_site_gate(CrossSite verdict, Route route) {
  // Comes first so that `refused` shuts signup and login too, whatever their body asks.
  if (verdict == CrossSite::refused) return Gate::shut;
  if (route == Route::signup || route == Route::login) {
    return verdict == CrossSite::passes ? Gate::open : Gate::open_if_token_asked;
  }
  return verdict == CrossSite::tokenless_call ? Gate::shut : Gate::open;
}

bool body_asks_for_token(std::string_view body) {
  return delivery_asked(parse_body_json(body)) == SessionDelivery::body;
}

}  // namespace strov
