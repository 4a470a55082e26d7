// The main loop: takes requests and arrived bodies from the HTTP layer one at
// a time, on the main thread, which alone owns the server's state.

#ifndef STROV_SERVER_REQUEST_LOOP_H_
#define STROV_SERVER_REQUEST_LOOP_H_

#include "http/http_server.h"
#include "metrics/server_metrics.h"
#include "server/server_state.h"

namespace strov {

// Returns when the HTTP layer can deliver no more. Records into `metrics`,
// and publishes the sizes of the tables there after every step.
void run_request_loop(HttpServer& http, ServerState& state, ServerMetrics& metrics);

}  // namespace strov

#endif  // STROV_SERVER_REQUEST_LOOP_H_
