/*
 * Carries out the storage calls on the tables of ServerState. Session lookups, attempt counts and
 * logout finish inside the call, while signup, login, world and other account requests pass to
 * free functions that take the request over. The Request is moved along every path, so anything
 * needed from its head is read before the move. FileReads answers from the shared session table
 * and world store alone.
 */
#include "storage/files/file_storage.h"

#include <utility>

#include "accounts/account_routes.h"
#include "exchange/reply_sending.h"
#include "sessions/rate_limiter.h"
#include "storage/files/account_handlers.h"
#include "storage/files/world_handlers.h"

namespace strov {

// The outer optional is set even for a request without a live session, which gives a set value
// holding none, so with_current_user does not go on to look_up_user.
std::optional<CurrentUser> FileReads::known_user(const RequestHead& head, std::int64_t now) const {
  return current_user(head.header, *sessions_, now);
}

bool FileReads::answer_get_world(Request& request, const CurrentUser& user) const {
  // The strov:: is needed: inside the class the plain name finds the member, which hides the free
  // function.
  strov::answer_get_world(std::move(request), user, worlds_);
  return true;
}

// A full batch counts as more left, so when exactly that many had ended, the loop comes back once
// for nothing.
bool FileStorage::before_event(std::int64_t now) {
  // Ended sessions are freed a bounded batch per event, so each event pays
  // only for those that ended since the one before; lookups refuse an ended
  // session even before it is freed.
  return end_expired_sessions(*state_.sessions, now) == sessions_swept_per_call;
}

std::optional<CurrentUser> FileStorage::known_user(const RequestHead& head, std::int64_t now) {
  return current_user(head.header, *state_.sessions, now);
}

void FileStorage::look_up_user(Request request, std::int64_t now, UserFound then) {
  // known_user always knows; this is here for the interface's sake.
  CurrentUser user = current_user(request.head().header, *state_.sessions, now);
  then(std::move(request), std::move(user));
}

// `then` runs before this returns, for refused attempts too.
void FileStorage::count_attempt(Request request, const std::string& key, std::int64_t now, AttemptCounted then) {
  const bool admitted = admit_attempt(state_.limiter, key, now);
  then(std::move(request), AttemptVerdict{admitted, seconds_until_next_window(now)});
}

void FileStorage::answer_signup(Request request, std::string_view body) {
  strov::answer_signup(std::move(request), body, state_, workers_);
}

void FileStorage::answer_login(Request request, std::string_view body) {
  strov::answer_login(std::move(request), body, state_, workers_);
}

void FileStorage::answer_logout(Request request) {
  // Built before the move below, since it reads the request's head.
  JsonReply reply = logout_reply(*state_.sessions, request.head().header);
  send_json_reply(std::move(request), reply);
}

void FileStorage::answer_get_world(Request request, const CurrentUser& user) {
  strov::answer_get_world(std::move(request), user, state_.worlds);
}

void FileStorage::answer_put_world(Request request, const CurrentUser& user) {
  strov::answer_put_world(std::move(request), user, state_, workers_);
}

void FileStorage::answer_change_password(Request request, const CurrentUser& user, PasswordAsk ask) {
  strov::answer_change_password(std::move(request), user, std::move(ask), state_, workers_);
}

void FileStorage::answer_logout_all(Request request, const CurrentUser& user) {
  strov::answer_logout_all(std::move(request), user, state_);
}

void FileStorage::answer_delete_account(Request request, const CurrentUser& user, PasswordAsk ask) {
  strov::answer_delete_account(std::move(request), user, std::move(ask), state_, workers_);
}

// Signups still in accounts_file.unsaved are not in the accounts figure.
void FileStorage::publish(ServerMetrics& metrics) const {
  metrics.sessions_open.set(static_cast<std::int64_t>(state_.sessions->size()));
  metrics.accounts.set(static_cast<std::int64_t>(state_.users.size()));
}

}  // namespace strov
