// Signup and login once their body has arrived: checked on the main thread,
// hashed on the hashing pool, finished on the main thread; a signup is
// answered only once the accounts file that holds it is on stable storage.
// The account changes while the server runs, the operator's and the user's
// own, go through change_account alone.

#ifndef STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_
#define STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_

#include <optional>
#include <string>

#include "accounts/self_service.h"

#include "http/request.h"
#include "pools/workers.h"
#include "storage/files/server_state.h"

namespace strov {

// `state` and `workers` must outlive every step these hand off.
void answer_signup(Request request, std::string_view text, ServerState& state, Workers& workers);
void answer_login(Request request, std::string_view text, ServerState& state, Workers& workers);

// Why `user`'s account cannot be changed now (no account, or a delete of it
// under way), for the operator; none when it can.
std::optional<std::string> account_change_refusal(const std::string& user, const ServerState& state);

// Makes a change to an account that account_change_refusal lets through, the
// one way both the operator's control requests and the user's own routes
// take: every session of the account ends at once (but change.kept_session),
// then the change is made by the next accounts-file write, in order with the
// signups. A delete stops new saves of the account, waits for the one in
// flight, and removes the world durably before the file loses the account
// (see remove_world_files), so a crash never leaves a world for the next
// owner of the name.
void change_account(AccountChange change, ServerState& state, Workers& workers);

// The user's own routes (see Storage): the password is checked on the
// hashing pool as a login's is, and the change made by change_account.
void answer_change_password(Request request, const std::optional<std::string>& user, PasswordAsk ask,
                            ServerState& state, Workers& workers);
void answer_logout_all(Request request, const std::optional<std::string>& user, ServerState& state);
void answer_delete_account(Request request, const std::optional<std::string>& user, PasswordAsk ask,
                           ServerState& state, Workers& workers);

// The request thread, when `user` has no save in flight any more: a delete
// that waited for that goes on.
void resume_delete_after_saves(const std::string& user, ServerState& state, Workers& workers);

}  // namespace strov

#endif  // STROV_STORAGE_FILES_ACCOUNT_HANDLERS_H_
