// The request thread's way to the database. A job's work runs on a thread
// of the connection pool with that thread's connection, and returns the
// step that finishes on the request thread, which comes back with the
// request through the HTTP layer's queue, as a hash's does. No request
// thread or HTTP thread ever waits on a query.
//
// A job that finds the database unreachable, before or after its work ran,
// is answered 503 "storage unavailable, try again" with Retry-After: 1 (or
// takes the step its submitter gave for that case): whatever it did may not
// have committed, so it is never reported as done. So is a job that waited
// in the pool's queue past its deadline, or had not started when a stop
// closed the queue.
//
// World loads and saves wait in a lane of their own, which may hold all but
// a quarter of the connections (leaving at least one of two or more):
// a worlds table locked by maintenance holds each world job on its
// connection until the statement timeout, and the connections left keep
// sign-ins, session lookups and rate counts going meanwhile.
//
// While the server runs, a probe asks the database a trivial query every
// link_probe_interval (in the light lane, so busy world jobs do not hide an
// up link), and every job that ends done stamps DatabaseMetrics::link: the
// readiness check reads how fresh that stamp is.
//
// Any thread may submit; the pool's own threads alone touch its connections.

#ifndef STROV_STORAGE_DATABASE_DATABASE_JOBS_H_
#define STROV_STORAGE_DATABASE_DATABASE_JOBS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "http/request.h"
#include "json/json_reply.h"
#include "metrics/server_metrics.h"
#include "pg/connection.h"
#include "pg/connection_pool.h"
#include "pools/work_pool.h"

namespace strov {

// The labels of DatabaseMetrics::durations, in query_kinds' order.
enum class QueryKind { session, account, signup, rate, world_load, world_save };

// 503 {"error":"storage unavailable, try again"}, Retry-After: 1.
JsonReply storage_unavailable_reply();

// The reply for a statement that ran and failed: 503 as above when the
// failure passes by itself (a timeout, the link), else 500 "storage hiccup,
// try again".
JsonReply storage_failure_reply(bool transient);

// The pool's lanes: for each, the most of `connections` its jobs may hold.
inline constexpr std::size_t kLightLane = 0;
inline constexpr std::size_t kWorldLane = 1;
std::vector<unsigned> database_lane_connections(unsigned connections);
std::size_t lane_of(QueryKind kind);

// What a job submitted while the link is down does: `fail` at once (as
// unavailable), or `wait` for a link up to read_back_wait, for a job that
// asks what became of work whose link went.
enum class WhenDown { fail, wait };

// Long enough for a failover, where the lost link is the primary's: a hung
// primary's lease ran out and its standby took writes 12-12.5 s after the
// hang with the shipped recipe, a killed postmaster's restart 2.6-4.3 s. A
// save whose database is merely silent so waits its link's 6.2 s and this,
// under the 30 s a client kit gives a call.
inline constexpr std::chrono::milliseconds read_back_wait{15000};

class DatabaseJobs {
 public:
  // Runs on a pool thread; returns the step to take on the request thread.
  using Work = std::function<Resumption(pg::Connection&)>;

  // `metrics` must outlive the jobs.
  DatabaseJobs(pg::ConnectionPoolSettings settings, WorkPool::Deliver deliver, DatabaseMetrics& metrics);
  // The jobs still running are cut, not waited for: their clients are gone.
  ~DatabaseJobs() { pool_.cut_running(); }
  DatabaseJobs(const DatabaseJobs&) = delete;
  DatabaseJobs& operator=(const DatabaseJobs&) = delete;

  // `if_unavailable` runs on the request thread in place of the work's step
  // when the database could not be reached; none sends the 503 above. A job
  // dropped at shutdown drops its request, which is then answered 500.
  void submit(Request request, QueryKind kind, Work work, Resumption if_unavailable = {},
              WhenDown when_down = WhenDown::fail);
  // As submit, with the step (or `if_unavailable`) run on the pool's thread
  // as soon as the work ends, never on the request thread: for a step that
  // touches none of the request thread's state and only answers (a reply
  // handed to the connection, a share asked of it).
  void submit_answered_there(Request request, QueryKind kind, Work work, Resumption if_unavailable = {});

  // For a link a loop drives itself (loop_link.h): on a pool thread, in the
  // light lane, opens a connection set up as the pool's own, named
  // `application_name` (as the database's activity views show it), and
  // hands it to `then`; none when the database could not be reached or the
  // pool stopped first. `then` runs exactly once, on a pool thread or this
  // one, and must not throw.
  using SideConnection = std::function<void(std::optional<pg::Connection>)>;
  void open_side_connection(std::string application_name, SideConnection then);

  // A stop: jobs not started by `when` are answered as unavailable.
  void close_at(std::chrono::steady_clock::time_point when) { pool_.close_at(when); }

  // For the work of a job: counts a statement that ran and failed.
  void count_error() { metrics_.errors.add(); }

 private:
  void submit_job(Request request, QueryKind kind, Work work, Resumption if_unavailable, bool step_there,
                  WhenDown when_down);

  const WorkPool::Deliver deliver_;
  void probe_link_until(const std::stop_token& stop);

  DatabaseMetrics& metrics_;
  // Set while a probe waits or runs, so probes never pile up in a queue.
  std::atomic<bool> probe_pending_{false};
  std::mutex probe_mutex_;  // for probe_wake_ alone, on the prober's thread
  std::condition_variable_any probe_wake_;
  pg::ConnectionPool pool_;  // its threads stop before the rest goes
  std::jthread prober_;  // last: it stops before the pool it submits to
};

}  // namespace strov

#endif  // STROV_STORAGE_DATABASE_DATABASE_JOBS_H_
