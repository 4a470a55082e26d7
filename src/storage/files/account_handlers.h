// Signup and login once their body has arrived: checked on the main thread,
// hashed on the hashing pool, finished on the main thread; a signup is
// answered only once the accounts file that holds it is on stable storage.

#ifndef STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_
#define STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_

#include <string>

#include "http/request.h"
#include "pools/workers.h"
#include "storage/files/server_state.h"

namespace strov {

// `state` and `workers` must outlive every step these hand off.
void answer_signup(Request request, std::string_view text, ServerState& state, Workers& workers);
void answer_login(Request request, std::string_view text, ServerState& state, Workers& workers);

// An operator's change, made by the next accounts-file write, in order with
// the signups: queued behind the write in flight, if any. A delete removes
// the world first (see remove_world_files), and must not start while a save
// of the account is in flight.
void queue_account_change(AccountChange change, ServerState& state, Workers& workers);

// The request thread, when `user` has no save in flight any more: a delete
// that waited for that goes on.
void resume_delete_after_saves(const std::string& user, ServerState& state, Workers& workers);

}  // namespace strov

#endif  // STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_
