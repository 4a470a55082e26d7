// The routes that need none of the request thread's state: GET /api/ping and
// every request that matches no route. The HTTP thread that read such a
// request answers it, so it costs the request thread nothing and crosses no
// thread.

#ifndef STROV_SERVER_STATELESS_ROUTES_H_
#define STROV_SERVER_STATELESS_ROUTES_H_

#include "http/http_response.h"
#include "http/request.h"

namespace strov {

// A StatelessAnswer: true, with the reply and the route it is counted under,
// for a request of those routes; false for every other request.
bool answer_statelessly(RequestHead& head, Response& reply);

// 200 {"ok":true}.
Response ping_response();
// 404 {"error":"no such route"}.
Response no_route_response();

}  // namespace strov

#endif  // STROV_SERVER_STATELESS_ROUTES_H_
