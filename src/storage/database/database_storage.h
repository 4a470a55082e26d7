// The storage of a server that shares a database with others: accounts,
// sessions, rate counts and worlds are rows (see the features' *_rows.h),
// read and written by jobs on the connection pool (DatabaseJobs), never by
// the request thread itself. What this server keeps is only what makes that
// fast and ordered:
//
// - the session cache (session_cache.h): a session the database confirmed
//   less than a second ago needs no query; requests whose session must be
//   asked about share one query per token;
// - each user's world saves in arrival order, one at a time, as in file
//   mode; across servers the later commit wins.
//
// World GETs never come back to the request thread: they go from whichever
// thread has them to the pool and from there to their connection
// (world_reads.h), through a link this attaches its jobs to while it lives.
//
// Passwords are hashed on the hashing pool and world texts checked on the
// saving pool, as in file mode. Every member is touched by the request
// thread alone (the session cache is read by the HTTP threads too, through
// its own locks); the jobs get copies and hand their results back.

#ifndef STROV_STORAGE_DATABASE_DATABASE_STORAGE_H_
#define STROV_STORAGE_DATABASE_DATABASE_STORAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pools/workers.h"
#include "sessions/session_cache.h"
#include "sessions/session_rows.h"
#include "sessions/session_token.h"
#include "storage/database/database_jobs.h"
#include "storage/database/world_reads.h"
#include "storage/storage.h"
#include "storage/world_save_queues.h"
#include "text/text_table.h"
#include "worlds/world_version.h"

namespace strov {

// What the HTTP threads read with a database: the session cache; and the
// way to the connection pool, where they send a world GET themselves
// (world_reads.h).
class DatabaseReads final : public SharedReads {
 public:
  DatabaseReads(std::shared_ptr<const SessionCache> sessions, std::shared_ptr<WorldReadLink> worlds)
      : sessions_(std::move(sessions)), worlds_(std::move(worlds)) {}

  std::optional<CurrentUser> known_user(const RequestHead& head, std::int64_t now) const override;
  bool answer_get_world(Request& request, const CurrentUser& user) const override;

 private:
  std::shared_ptr<const SessionCache> sessions_;
  std::shared_ptr<WorldReadLink> worlds_;
};

class DatabaseStorage final : public Storage {
 public:
  // `workers` must outlive this and every step it hands off; the jobs'
  // steps reach the request thread through `deliver`. `sessions` is the
  // cache this changes, shared with a DatabaseReads, and `worlds` the link
  // this attaches its jobs to while it exists.
  DatabaseStorage(pg::ConnectionPoolSettings settings, Workers& workers, const WorkPool::Deliver& deliver,
                  std::shared_ptr<SessionCache> sessions, std::shared_ptr<WorldReadLink> worlds);
  ~DatabaseStorage() override { worlds_->detach(); }
  DatabaseStorage(const DatabaseStorage&) = delete;
  DatabaseStorage& operator=(const DatabaseStorage&) = delete;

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
  void publish(ServerMetrics&) const override {}
  void stop_starting_at(std::chrono::steady_clock::time_point when) override {
    jobs_.close_at(when);
    worlds_->close_at(when);
  }

 private:
  // Requests waiting for the one query about their token.
  struct PendingLookup {
    std::uint64_t id = 0;
    std::vector<std::pair<Request, UserFound>> waiting;
  };

  void finish_lookup(const std::string& token, std::uint64_t id, const SessionLookup& found, SteadyTime sent);
  // After a signup's hash (`record` set) or a login's matched password:
  // stores the session (with the account, for a signup) and answers.
  // `record`: a signup's new account's, or the one a login's password matched,
  // which must still be the account's for its session to open.
  void open_session(Request request, std::string user, std::string record, bool new_account,
                    SessionDelivery delivery);
  // A password change (`with_replacement`) or a delete: the record is read,
  // the password checked on the hashing pool, and the change made by one
  // statement (transaction) that re-reads the session and the record.
  void check_own_password(Request request, const CurrentUser& user, PasswordAsk ask, bool with_replacement);
  void make_own_change(Request request, std::string user, std::string checked_record,
                       std::optional<std::string> new_record, std::string token);
  void start_world_save(Request request, const std::string& user, BodyText body);
  void save_checked_world(Request request, const std::string& user, BodyText body);
  // After a save whose link went: 200 if the stored version is the save's.
  void confirm_world_save(Request request, const std::string& user, WorldTag tag, std::uint64_t bytes,
                          bool failure_held);
  void next_world_save(const std::string& user);
  // The same on a pool's thread, where a save was answered: the next save
  // goes to the request thread to start.
  void hand_on_next_world_save(const std::string& user);

  Workers& workers_;
  std::shared_ptr<SessionCache> sessions_;
  std::shared_ptr<WorldReadLink> worlds_;
  TextTable<PendingLookup> lookups_;
  std::uint64_t next_lookup_id_ = 0;
  // Queued on the request thread, finished where each save is answered.
  LockedWorldSaveQueues world_saves_;
  WorkPool::Deliver deliver_;  // to the request thread
  std::int64_t swept_minute_ = -1;
  DatabaseJobs jobs_;  // last: its threads stop before the tables they report to go
};

}  // namespace strov

#endif  // STROV_STORAGE_DATABASE_DATABASE_STORAGE_H_
