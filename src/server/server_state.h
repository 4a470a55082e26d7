// The state the request thread owns: every table the handlers read and
// change, and where the durable parts of it live.

#ifndef STROV_SERVER_SERVER_STATE_H_
#define STROV_SERVER_SERVER_STATE_H_

#include <filesystem>

#include "accounts/user_store.h"
#include "sessions/rate_limiter.h"
#include "sessions/session_table.h"
#include "worlds/world_store.h"

namespace strov {

// Created by start-up, touched only by the main thread, so nothing in it
// needs a lock.
struct ServerState {
  std::filesystem::path users_file;
  UserStore users;
  SessionTable sessions;
  RateLimiter limiter;
  WorldStore worlds;
};

}  // namespace strov

#endif  // STROV_SERVER_SERVER_STATE_H_
