// The routes that need none of the request thread's state: GET /api/ping and
// every request that matches no route, and the refusal of a cross-site write
// to no route. The HTTP thread that read such a request answers it, so it
// costs the request thread nothing and crosses no thread.

#ifndef STROV_SERVER_STATELESS_ROUTES_H_
#define STROV_SERVER_STATELESS_ROUTES_H_

#include "http/client_address.h"
#include "http/http_response.h"
#include "http/request.h"
#include "server/cross_site.h"

namespace strov {

// A StatelessAnswer: true, with the reply and the route it is counted under,
// for a request of those routes; false for every other request. It keeps its
// own copies of the settings the cross-site check reads.
StatelessAnswer stateless_answer(AllowedOrigins allowed, TrustedProxies proxies);

// 200 {"ok":true}.
Response ping_response();
// 404 {"error":"no such route"}.
Response no_route_response();
// 403 {"error":"cross-site request refused"}.
Response cross_site_response();

}  // namespace strov

#endif  // STROV_SERVER_STATELESS_ROUTES_H_
