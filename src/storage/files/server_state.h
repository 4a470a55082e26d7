// The state the request thread owns in file mode (FileStorage): every table
// the handlers read and change, the work it has handed to other threads and
// not yet finished, and where the durable parts of it live.

#ifndef STROV_STORAGE_FILES_SERVER_STATE_H_
#define STROV_STORAGE_FILES_SERVER_STATE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/control_protocol.h"
#include "accounts/user_store.h"
#include "http/request.h"
#include "sessions/rate_limiter.h"
#include "sessions/session_table.h"
#include "storage/world_save_queues.h"
#include "text/text_table.h"
#include "worlds/world_store.h"

namespace strov {

// A signup whose record is made, waiting for the accounts file to hold it
// before it is answered.
struct SignupAwaitingDisk {
  Request request;
  std::string name;
  SessionDelivery delivery;
};

// A change to one account, the operator's (from the control socket) or its
// user's own (a password change, a delete), answered once the accounts file
// holds it (or the change failed).
struct AccountChange {
  std::string user;
  std::optional<UserRecord> record;           // the new record; none: the account and its world go
  std::function<void(ControlReply)> answer;  // called on the request thread, once
  std::optional<std::string> kept_session;   // a token whose session outlives a new record: its user's own
};

// The accounts file's writes. At most one is in flight; signups that arrive
// meanwhile wait and share the next one. The write in flight reads `users`
// on the writer thread, so `users` changes only when no write is in flight.
struct AccountsFileWrites {
  // Every account whose record is made and that the file does not hold yet:
  // its name is taken, but it cannot be logged in to.
  UserStore unsaved;
  std::vector<SignupAwaitingDisk> next;
  std::vector<SignupAwaitingDisk> writing;  // the batch of the write in flight
  // Account changes, waiting for the next write and in the one in flight.
  std::vector<AccountChange> changes_next;
  std::vector<AccountChange> changes_writing;
  bool in_flight() const { return !writing.empty() || !changes_writing.empty(); }
};

// Created by start-up, touched only by the main thread, so nothing in it
// needs a lock, except what it shares with the HTTP threads for reading:
// the session table (which locks for itself) and the worlds.
struct ServerState {
  std::filesystem::path users_file;
  UserStore users;
  AccountsFileWrites accounts_file;
  // Changed here alone; shared with the HTTP threads, which find a
  // request's user in it (FileReads).
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  RateLimiter limiter;
  // Shared, not copied, with the loads running on the HTTP threads, which
  // may still run while this state is destroyed at shutdown.
  std::shared_ptr<const WorldStore> worlds = std::make_shared<const WorldStore>();
  // Each user's saves in arrival order, one at a time.
  WorldSaveQueues world_saves;
  // Accounts whose delete is under way: no new save of theirs starts. The
  // delete itself waits here (set) while a save of theirs is in flight, so
  // that no save writes the world again after it is removed.
  TextTable<std::optional<AccountChange>> deleting;
};

}  // namespace strov

#endif  // STROV_STORAGE_FILES_SERVER_STATE_H_
