// The requests answered on the thread that read them, crossing no thread:
// GET /api/ping and every request that matches no route (they need no
// state), the refusal of a cross-site write to no route, every OPTIONS to
// an API path (a browser's preflight), and GET /api/me
// and GET /api/world whenever the storage's shared reads know the session
// (in file mode, always; with a database, while its cache does). Every
// other request goes on to the request thread, which answers it as before.

#ifndef STROV_SERVER_LOCAL_ROUTES_H_
#define STROV_SERVER_LOCAL_ROUTES_H_

#include <memory>

#include "http/http_response.h"
#include "http/request.h"
#include "origins/request_rules.h"
#include "storage/storage.h"

namespace strov {

// A LocalAnswer for the HTTP layer, from any of its threads at once. It
// keeps its own copy of the rules and its share of `reads`.
LocalAnswer local_answer(RequestRules rules, std::shared_ptr<const SharedReads> reads);

// 200 {"ok":true}.
Response ping_response();
// 404 {"error":"no such route"}.
Response no_route_response();
// 403 {"error":"cross-site request refused"}.
Response cross_site_response();
// An OPTIONS to an API path: 204 with the preflight's lines for an allowed
// Origin, 403 as above for any other, 404 as for no route without one.
void answer_preflight(Request request, const AllowedOrigins& allowed);

}  // namespace strov

#endif  // STROV_SERVER_LOCAL_ROUTES_H_
