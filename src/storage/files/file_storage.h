// The storage of one server on its data directory: accounts in users.json
// and the request thread's table of them, worlds as files, sessions and rate
// counts in the request thread's memory (see ServerState). Every answer
// about a session is known at once.

#ifndef STROV_STORAGE_FILES_FILE_STORAGE_H_
#define STROV_STORAGE_FILES_FILE_STORAGE_H_

#include <memory>

#include "pools/workers.h"
#include "storage/files/server_state.h"
#include "storage/storage.h"

namespace strov {

// What the HTTP threads read in file mode: the session table and the
// worlds, whose files they read themselves.
class FileReads final : public SharedReads {
 public:
  FileReads(std::shared_ptr<const SessionTable> sessions, std::shared_ptr<const WorldStore> worlds)
      : sessions_(std::move(sessions)), worlds_(std::move(worlds)) {}

  std::optional<CurrentUser> known_user(const RequestHead& head, std::int64_t now) const override;
  bool answer_get_world(Request& request, const CurrentUser& user) const override;

 private:
  std::shared_ptr<const SessionTable> sessions_;
  std::shared_ptr<const WorldStore> worlds_;
};

class FileStorage final : public Storage {
 public:
  // Both must outlive this and every step it hands off.
  FileStorage(ServerState& state, Workers& workers) : state_(state), workers_(workers) {}

  bool before_event(std::int64_t now) override;
  std::optional<CurrentUser> known_user(const RequestHead& head, std::int64_t now) override;
  void look_up_user(Request request, std::int64_t now, UserFound then) override;
  void count_attempt(Request request, const std::string& key, std::int64_t now, AttemptCounted then) override;
  void answer_signup(Request request, std::string_view body) override;
  void answer_login(Request request, std::string_view body) override;
  void answer_logout(Request request) override;
  void answer_get_world(Request request, const CurrentUser& user) override;
  void answer_put_world(Request request, const CurrentUser& user) override;
  void answer_change_password(Request request, const CurrentUser& user, PasswordAsk ask) override;
  void answer_logout_all(Request request, const CurrentUser& user) override;
  void answer_delete_account(Request request, const CurrentUser& user, PasswordAsk ask) override;
  void publish(ServerMetrics& metrics) const override;

 private:
  ServerState& state_;
  Workers& workers_;
};

}  // namespace strov

#endif  // STROV_STORAGE_FILES_FILE_STORAGE_H_
