// A fixed set of PostgreSQL connections, each owned by one thread of the
// pool, that run the jobs handed to them so no other thread waits on a
// query. A job's work runs on a pool thread with that thread's connection and
// keeps its result where its finish callback can hand it on (the server
// hands it back to the request thread, as WorkPool does for hashes).
//
// Every connection has a statement timeout, so no job waits on the database
// longer; and should the database not even end a statement at its timeout
// (a stopped server, a commit held for a synchronous standby that is gone,
// where PostgreSQL waits past any timeout), a watchdog cuts the link a
// second after the timeout, which ends the job as `unavailable`. A connection found lost after a job (libpq's status bad) ends that
// job as `unavailable`, never as done, and makes every thread drop its link
// and reconnect; while no link is up after a loss, jobs fail fast as
// `unavailable` instead of queueing (but those that wait for a link, below).
// While the link is down, one thread at a time tries to open one, at a fixed
// short interval: a down database sees at most one attempt per interval from
// the whole pool, and the first thread through wakes the others, which then
// connect at once. The pool logs one line when its
// link to the database is lost and one when it is regained, never per job and
// never with a password.
//
// Jobs wait in lanes, one queue each, and a lane's jobs may hold at most its
// share of the connections at once: the rest stay free for the other lanes,
// so work stuck on a locked table (each job then holds its connection until
// the statement timeout) cannot take every connection from light work on
// other tables. A free thread takes, of the lanes under their share, the job
// queued earliest. A job that waits in its queue past the queue deadline
// ends `overdue` without running, so a backlog is answered "try again"
// within seconds rather than after every job before it.
//
// Any thread may submit; the pool's own threads are the only ones that touch
// its connections. Work and finish callbacks must not throw (a pool thread has
// no one to hand an exception to); both run with no lock of the pool held, so
// either may submit again.

#ifndef STROV_PG_CONNECTION_POOL_H_
#define STROV_PG_CONNECTION_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/instruments.h"
#include "pg/connection.h"

namespace strov::pg {

// How a job ended. `done`: its work ran and the connection was still up
// afterwards (a statement in it may still have failed; the work's own result
// says). `unavailable`: the database could not be reached, whether the work
// ran or not; whatever it found must not be taken for success. `overdue`: it
// waited in its queue past the queue deadline and did not run. `closed`: it
// had not started when the pool stopped starting jobs (see close_at), and did
// not run. `dropped`: the pool was destroyed before the job started.
enum class JobStatus { done, unavailable, overdue, closed, dropped };

struct PoolJob {
  // Runs on a pool thread with a connection that was up when it started.
  std::function<void(Connection&)> work;
  // Called exactly once: on the pool thread after `work`, or without `work`
  // having run, on the submitting thread (unavailable, pool down; closed),
  // on a pool thread (unavailable, overdue, closed) or on the destroying
  // thread (dropped).
  std::function<void(JobStatus)> finish;
  // Which of the pool's lanes it waits in (an index into
  // ConnectionPoolSettings::lane_connections); past the last, the last.
  std::size_t lane = 0;
  // Queued even while no link is up, to start once one is (or end `overdue`
  // at the queue deadline): for a job that asks what became of work whose
  // link went.
  bool waits_for_link = false;
  // How long it may wait in its queue before it ends `overdue`; none: the
  // pool's queue deadline.
  std::optional<std::chrono::milliseconds> queue_deadline = std::nullopt;
};

// Where the pool keeps its figures, when anyone asks; each may be null.
struct ConnectionPoolGauges {
  Gauge* connections_up = nullptr;
  Gauge* waiting = nullptr;
  Gauge* running = nullptr;
  Counter* unavailable = nullptr;  // jobs that ended `unavailable` or `overdue`
};

// Twice the CPUs this process may use, between 8 and 16: a job mostly waits
// on the database rather than computing (a save waits for its commit's
// flush), so a server on one or two CPUs still keeps several commits in
// flight; 16 connections from each of several servers stay within
// PostgreSQL's default of 100.
unsigned default_pool_connections();

struct ConnectionPoolSettings {
  std::string conninfo;  // a libpq key=value string or URI
  unsigned connections = default_pool_connections();
  std::chrono::milliseconds statement_timeout{5000};
  std::chrono::seconds connect_timeout = kDefaultConnectTimeout;
  // How long past the statement timeout a job may run before the watchdog
  // cuts its link.
  std::chrono::milliseconds watchdog_grace{1000};
  // While the link is down, the time from one connection attempt's failure
  // to the next; attempts go one at a time over the whole pool.
  std::chrono::milliseconds retry_interval{100};
  // How long a job may wait in its queue before it ends `overdue`.
  std::chrono::milliseconds queue_deadline{3000};
  // For each lane, the most connections its jobs may hold at once (at least
  // 1, at most all). Empty: one lane with every connection.
  std::vector<unsigned> lane_connections{};
};

class ConnectionPool {
 public:
  // Called on a pool thread with one line (no line feed); must be safe to call
  // from several threads.
  using Log = std::function<void(std::string_view line)>;

  // Starts the threads, each opening its connection; jobs submitted before
  // any is open wait for the first (at most the connect timeout).
  ConnectionPool(ConnectionPoolSettings settings, Log log, ConnectionPoolGauges gauges = {});
  // Ends the jobs not started as `dropped`, then waits for the running ones
  // and for any connection attempt under way.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Within a lane, jobs start in the order they were submitted, as threads
  // come free.
  void submit(PoolJob job);

  // From `when` on no job starts: those still queued then, and any submitted
  // later, end `closed` (a stop under way, whose replies must still go out
  // before its connections are cut). Running jobs go on.
  void close_at(std::chrono::steady_clock::time_point when);

  // For a stop, before the pool goes: cuts the links of the jobs running now
  // (what they did is rolled back unless it had committed), which then end
  // `unavailable` at once instead of holding up the exit until their
  // statements time out. Logs nothing of it.
  void cut_running();

  // A connection set up as the pool's own are (its statement timeout
  // included), opened on the calling thread, which waits for it (at most
  // the connect timeout per host): for a link its caller drives itself.
  Connected open_connection() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct QueuedJob {
    PoolJob job;
    Clock::time_point queued_at;
    Clock::time_point overdue_at;  // queued_at plus its queue deadline
  };
  using Queue = std::deque<QueuedJob>;
  // One lane's queue and how many of its jobs run now. Guarded by mutex_.
  struct Lane {
    Queue queue{};
    unsigned running = 0;
    unsigned most_running = 1;
  };
  // What a thread or the watchdog takes out of the queues to end without
  // running, outside the lock.
  struct Unserved {
    Queue unavailable;
    Queue overdue;
    Queue closed;
  };

  void run_thread(std::size_t index);
  // Whether some lane has a job a thread may start now. Needs mutex_.
  bool job_ready() const;
  // The lane whose front job a free thread starts next, or lanes_.size().
  // Needs mutex_.
  std::size_t next_lane() const;
  // Takes every queued job out but those that wait for a link, for ending
  // it `unavailable`, when no link is up after a loss. Needs mutex_.
  void take_jobs_if_down(Unserved& unserved);
  // Takes out the jobs past the queue deadline or the closing time. Needs mutex_.
  void take_late_jobs(Clock::time_point now, Unserved& unserved);
  void end_unserved(Unserved& unserved) const;
  void log(const std::string& line) const;
  void watch_jobs();

  // A thread's job under way, for the watchdog: the socket of its link and
  // when the job is overdue. Guarded by mutex_; the thread closes the socket
  // only after clearing its slot, so the watchdog never touches a closed or
  // reused descriptor.
  struct RunningJob {
    int socket = -1;  // -1: no job running
    std::chrono::steady_clock::time_point overdue_at;
    bool cut = false;  // the watchdog shut the socket down
  };

  const ConnectionPoolSettings settings_;
  const Log log_;
  const ConnectionPoolGauges gauges_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a job queued, a link lost, or stopping
  // For threads without a link: an attempt ended, or stopping.
  std::condition_variable linkless_;
  // Stopping, for the watchdog alone: a job's notify_one must wake a pool thread.
  std::condition_variable watchdog_stop_;
  std::vector<Lane> lanes_;
  std::size_t queued_ = 0;  // over every lane
  std::optional<Clock::time_point> closing_at_;
  unsigned links_up_ = 0;
  // False from a lost link or failed attempt until a connection opens again;
  // true at start, when nothing has failed yet.
  bool link_up_ = true;
  // While the link is down: a thread is trying to open one, and when the
  // next try may start.
  bool attempting_ = false;
  Clock::time_point next_attempt_at_{};
  // Bumped at every lost link: a thread holding a connection opened before
  // drops it, since the others most likely went with the database.
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  bool cut_for_stop_ = false;  // cut_running was called: a loss now is no news
  std::vector<RunningJob> running_;  // one per thread, by index
  std::vector<std::thread> threads_;
  std::thread watchdog_;
};

}  // namespace strov::pg

#endif  // STROV_PG_CONNECTION_POOL_H_
