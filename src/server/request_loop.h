// The main loop: takes requests and arrived bodies from the HTTP layer one at
// a time, on the main thread, which alone changes the server's state. The
// requests it sees are those the thread that read them could not answer
// there (local_routes.h).

#ifndef STROV_SERVER_REQUEST_LOOP_H_
#define STROV_SERVER_REQUEST_LOOP_H_

#include "http/http_server.h"
#include "metrics/server_metrics.h"
#include "origins/request_rules.h"
#include "storage/storage.h"

namespace strov {

// Returns when the HTTP layer can deliver no more. Records into `metrics`,
// and has the storage publish the sizes of its tables there after every step.
void run_request_loop(HttpServer& http, Storage& storage, const RequestRules& rules, ServerMetrics& metrics);

}  // namespace strov

#endif  // STROV_SERVER_REQUEST_LOOP_H_
