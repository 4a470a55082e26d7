// Where the server keeps accounts, sessions, rate counts and worlds, chosen
// once at start-up: the data directory with the request thread's own tables
// (FileStorage), or a database that several servers share
// (DatabaseStorage). The request loop reaches stored state only through
// this, so every route works the same on either.
//
// Every call is made on the request thread, and every step a storage hands
// back to it (through the HTTP layer's queue) runs there too. What other
// threads may read meanwhile is a storage's SharedReads.

#ifndef STROV_STORAGE_STORAGE_H_
#define STROV_STORAGE_STORAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/self_service.h"
#include "http/request.h"
#include "metrics/server_metrics.h"

namespace strov {

// The user a request's session cookie signs in, if any.
using CurrentUser = std::optional<std::string>;
using UserFound = std::function<void(Request request, CurrentUser user)>;
// Whether a signup or login attempt may go on, and when a refused one may
// try again (seconds to the next minute by the clock that counted it).
struct AttemptVerdict {
  bool admitted = false;
  std::int64_t retry_after_seconds = 0;
};
using AttemptCounted = std::function<void(Request request, AttemptVerdict verdict)>;

// The part of a storage's state that any thread may read while the request
// thread changes it, so that the thread that read a request can answer it
// there, crossing no thread: the session table (or cache) and, in file
// mode, the worlds. Shared with the storage, so it stays valid for as long
// as an HTTP thread holds it, even while the storage itself goes.
class SharedReads {
 public:
  virtual ~SharedReads() = default;

  // From any thread: the user of the request's session when it can be told
  // without the request thread; none when only Storage::look_up_user can.
  virtual std::optional<CurrentUser> known_user(const RequestHead& head, std::int64_t now) const = 0;

  // On the thread that read the request: answers a world GET of a known
  // user (none: not signed in) and returns true; false leaves the request
  // as it was, for the request thread.
  virtual bool answer_get_world(Request& request, const CurrentUser& user) const = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Before each event the request thread handles: frees what ended by `now`
  // (Unix seconds), a bounded amount. True when more is left, so the loop
  // should come back soon even if no request does.
  virtual bool before_event(std::int64_t now) = 0;

  // The user of the request's session when it can be told at once; none
  // when only look_up_user can tell.
  virtual std::optional<CurrentUser> known_user(const RequestHead& head, std::int64_t now) = 0;
  virtual void look_up_user(Request request, std::int64_t now, UserFound then) = 0;

  // Counts one signup or login attempt of client `key`; `then` learns
  // whether it is within the limit.
  virtual void count_attempt(Request request, const std::string& key, std::int64_t now, AttemptCounted then) = 0;

  // Signup and login with their body (empty when it was not usable), after
  // the attempt was admitted.
  virtual void answer_signup(Request request, std::string_view body) = 0;
  virtual void answer_login(Request request, std::string_view body) = 0;
  virtual void answer_logout(Request request) = 0;

  // The world routes for a request whose user is known (none: not signed in).
  virtual void answer_get_world(Request request, const CurrentUser& user) = 0;
  virtual void answer_put_world(Request request, const CurrentUser& user) = 0;

  // The user's own account changes, for a request whose user is known (none:
  // not signed in). The two with a password run only after the attempt was
  // admitted, and check it as a login does; each refuses a session that
  // ended before its change is made, on any server.
  // - change password: every other session of the account ends, the
  //   caller's stays;
  // - sign out everywhere: every session of the account ends;
  // - delete: the account, its world and every session of it go.
  virtual void answer_change_password(Request request, const CurrentUser& user, PasswordAsk ask) = 0;
  virtual void answer_logout_all(Request request, const CurrentUser& user) = 0;
  virtual void answer_delete_account(Request request, const CurrentUser& user, PasswordAsk ask) = 0;

  // Publishes the figures only the request thread can read.
  virtual void publish(ServerMetrics& metrics) const = 0;

  // A stop under way: work that would only start after `when` is answered
  // "try again" instead, while its connection can still take the reply.
  // Storage that queues nothing of its own does nothing.
  virtual void stop_starting_at(std::chrono::steady_clock::time_point /*when*/) {}
};

// The request's user, now or once the storage has found it.
template <typename Then>
void with_current_user(Request request, std::int64_t now, Storage& storage, Then then) {
  if (std::optional<CurrentUser> known = storage.known_user(request.head(), now)) {
    then(std::move(request), std::move(*known));
    return;
  }
  storage.look_up_user(std::move(request), now, std::move(then));
}

}  // namespace strov

#endif  // STROV_STORAGE_STORAGE_H_
