// The main loop: takes requests and arrived bodies from the HTTP layer one at
// a time, on the main thread, which alone owns the server's state.

#ifndef STROV_SERVER_REQUEST_LOOP_H_
#define STROV_SERVER_REQUEST_LOOP_H_

#include <filesystem>

#include "accounts/user_store.h"
#include "server/http_server.h"
#include "sessions/rate_limiter.h"
#include "sessions/session_table.h"
#include "worlds/world_store.h"

namespace strov {

// Everything the handlers work on. Created by start-up, touched only by the
// main thread, so nothing in it needs a lock.
struct ServerState {
  std::filesystem::path users_file;
  UserStore users;
  SessionTable sessions;
  RateLimiter limiter;
  WorldStore worlds;
};

// Returns when the HTTP layer can deliver no more.
void run_request_loop(HttpServer& http, ServerState& state);

}  // namespace strov

#endif  // STROV_SERVER_REQUEST_LOOP_H_
