// World GETs on a database, answered on the thread that has the request:
// each HTTP thread's loop drives a link of its own (loop_link.h), where the
// thread sends the query and, when its result comes, answers. A GET thus
// crosses no thread; while a loop's link is not up (at first, or after a
// failure) it goes to the connection pool instead, whose thread hands the
// reply straight to the request's connection. Either way every GET reads
// the row as committed, so it sees every save acknowledged before it began,
// on any server.
//
// A document is sent from the query's own result, never copied out of it,
// and is read into memory only with its share of the buffer budget, as in
// file mode: a tiny one, or the version the client holds (a 304), comes
// without a share on the first query; a larger one comes back as its size,
// the connection takes the share, and the document is loaded only if it
// still fits in it (a save in between may have grown it: then the share is
// taken again for the new size).
//
// The HTTP threads reach the database through a WorldReadLink, which the
// database storage attaches while its pool runs: a GET that finds it
// detached (before the storage exists, or once it has gone) is left to the
// request thread, or answered "try again".

#ifndef STROV_STORAGE_DATABASE_WORLD_READS_H_
#define STROV_STORAGE_DATABASE_WORLD_READS_H_

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "storage/database/database_jobs.h"
#include "storage/database/loop_link.h"
#include "storage/storage.h"

namespace strov {

// Shared by the storage (which attaches and detaches its jobs) and every
// thread that sends world GETs; the pointer is read under the shared lock,
// changed under the exclusive one.
// What the database's activity views call the loops' links.
inline constexpr std::string_view world_reads_application_name = "orvex-strov world reads";

class WorldReadLink {
 public:
  // The HTTP threads' loops: each gets a link of its own while jobs are
  // attached. The loops must outlive every link's handlers.
  // Each loop's links: several, so that large documents are read by
  // several database processes at once, and 8 at most over the server, so
  // that several servers still fit the database's connection limit.
  static constexpr std::size_t most_links = 8;
  static std::size_t links_per_loop(std::size_t loops) {
    return std::clamp<std::size_t>(most_links / std::max<std::size_t>(loops, 1), 1, 4);
  }
  explicit WorldReadLink(std::vector<boost::asio::io_context*> loops = {}) : loops_(std::move(loops)) {}

  // The storage's jobs, from its construction until its destruction, with
  // the metrics they report to and the loops' links' settings.
  void attach(DatabaseJobs& jobs, DatabaseMetrics& metrics, LoopLinkSettings settings);
  void detach();
  // A stop: the loops' links take no statement from `when` on, and what
  // they owe then goes the pool's way, which answers "try again".
  void close_at(std::chrono::steady_clock::time_point when);

  // Runs `send` with the attached jobs and a link of the loop running this
  // thread for a read of a `large` document or not (null on a thread that
  // runs none, or when none of its links is up), under the shared lock (so
  // they stay while it runs), and returns true; false when none are
  // attached.
  template <typename Send>
  bool with_jobs(bool large, Send&& send) {
    std::shared_lock lock(mutex_);
    if (!jobs_) return false;
    LoopLink* here = nullptr;
    for (const std::vector<std::shared_ptr<LoopLink>>& loop : links_) {
      if (!loop.empty() && loop.front()->on_its_thread()) {
        here = pick_link(loop, large);
        break;
      }
    }
    send(*jobs_, here);
    return true;
  }

  // Where world loads count a statement that ran and failed; set at attach.
  Counter* errors() const { return errors_; }

 private:
  const std::vector<boost::asio::io_context*> loops_;
  std::shared_mutex mutex_;
  DatabaseJobs* jobs_ = nullptr;
  // Of a loop's links, the one a read takes: a down one whose new
  // connection is due (so that it is asked for); else, for a small read,
  // the first that is up, so that small reads share one batch and one
  // read of the socket; for a large one, the one that owes the fewest, so
  // that large documents are read by several database processes at once.
  static LoopLink* pick_link(const std::vector<std::shared_ptr<LoopLink>>& loop, bool large);

  std::vector<std::vector<std::shared_ptr<LoopLink>>> links_;  // by loop
  Counter* errors_ = nullptr;
};

// Sends the world GET of signed-in `user` and returns true (the request is
// taken); false, with the request left as it was, when no storage is attached.
bool send_world_get(const std::shared_ptr<WorldReadLink>& link, Request& request, const std::string& user);

}  // namespace strov

#endif  // STROV_STORAGE_DATABASE_WORLD_READS_H_
