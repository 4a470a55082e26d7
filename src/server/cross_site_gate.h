// The browser rules' verdict on a request's head (origins/cross_site.h),
// applied to the route it asks for: the one place the spine decides whether
// a cross-site request goes on. Pure.

#ifndef STROV_SERVER_CROSS_SITE_GATE_H_
#define STROV_SERVER_CROSS_SITE_GATE_H_

#include <string_view>

#include "origins/cross_site.h"
#include "server/routes.h"

namespace strov {

enum class Gate {
  open,
  // A signup or login from another site's page: it goes on only if its body
  // asks for the token, so that its reply sets no cookie.
  open_if_token_asked,
  shut,  // 403 cross-site request refused
};

// Signup and login open every session, so any verdict but `passes` leaves
// them to their body; every other route lets a bearer call through and shuts
// a tokenless one (a logout's reply would clear the cookie).
Gate cross_site_gate(CrossSite verdict, Route route);

// For open_if_token_asked, once the body is in: whether it asks for the
// token ("token": true). A body that does not parse asks for nothing.
bool body_asks_for_token(std::string_view body);

}  // namespace strov

#endif  // STROV_SERVER_CROSS_SITE_GATE_H_
