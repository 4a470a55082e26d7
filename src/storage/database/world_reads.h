// World GETs on a database, answered without the request thread: the thread
// that has the request (an HTTP thread, or the request thread once it has
// looked the session up) hands the query to the connection pool, and the
// pool's thread hands the reply straight to the request's connection. A GET
// thus crosses one thread each way, and every GET reads the row as
// committed, so it sees every save acknowledged before it began, on any
// server.
//
// A document is sent from the query's own result, never copied out of it,
// and is read into memory only with its share of the buffer budget, as in
// file mode: a tiny one, or the version the client holds (a 304), comes
// without a share on the first query; a larger one comes back as its size,
// the connection takes the share, and the document is loaded only if it
// still fits in it (a save in between may have grown it: then the share is
// taken again for the new size).
//
// The HTTP threads reach the pool through a WorldReadLink, which the
// database storage attaches while its pool runs: a GET that finds it
// detached (before the storage exists, or once it has gone) is left to the
// request thread, or answered "try again".

#ifndef STROV_STORAGE_DATABASE_WORLD_READS_H_
#define STROV_STORAGE_DATABASE_WORLD_READS_H_

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "http/request.h"
#include "storage/database/database_jobs.h"
#include "storage/storage.h"

namespace strov {

// Shared by the storage (which attaches and detaches its jobs) and every
// thread that sends world GETs; the pointer is read under the shared lock,
// changed under the exclusive one.
class WorldReadLink {
 public:
  // The storage's jobs, from its construction until its destruction.
  void attach(DatabaseJobs& jobs);
  void detach();

  // Runs `send` with the attached jobs, under the shared lock (so they stay
  // while it runs), and returns true; false when none are attached.
  template <typename Send>
  bool with_jobs(Send&& send) {
    std::shared_lock lock(mutex_);
    if (!jobs_) return false;
    send(*jobs_);
    return true;
  }

 private:
  std::shared_mutex mutex_;
  DatabaseJobs* jobs_ = nullptr;
};

// Sends the world GET of signed-in `user` and returns true (the request is
// taken); false, with the request left as it was, when no storage is attached.
bool send_world_get(const std::shared_ptr<WorldReadLink>& link, Request& request, const std::string& user);

}  // namespace strov

#endif  // STROV_STORAGE_DATABASE_WORLD_READS_H_
