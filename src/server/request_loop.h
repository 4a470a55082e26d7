// The main loop: takes requests and arrived bodies from the HTTP layer one at
// a time, on the main thread, which alone owns the server's state.

#ifndef STROV_SERVER_REQUEST_LOOP_H_
#define STROV_SERVER_REQUEST_LOOP_H_

#include "http/client_address.h"
#include "http/http_server.h"
#include "metrics/server_metrics.h"
#include "server/cross_site.h"
#include "server/storage.h"

namespace strov {

// What the preamble checks every request against, whichever the storage.
struct RequestRules {
  TrustedProxies trusted_proxies;  // whose X-Forwarded-For names the client
  AllowedOrigins allowed_origins;  // whose writes pass the cross-site check
};

// Returns when the HTTP layer can deliver no more. Records into `metrics`,
// and has the storage publish the sizes of its tables there after every step.
void run_request_loop(HttpServer& http, Storage& storage, const RequestRules& rules, ServerMetrics& metrics);

}  // namespace strov

#endif  // STROV_SERVER_REQUEST_LOOP_H_
