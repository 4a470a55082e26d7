#include "pg/connection_pool.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include <libpq-fe.h>

#include "os/scheduling.h"
#include "pg/statement.h"

namespace strov::pg {
namespace {

void add_to(Gauge* gauge, std::int64_t n) {
  if (gauge != nullptr) gauge->add(n);
}

void count(Counter* counter, std::uint64_t n) {
  if (counter != nullptr && n > 0) counter->add(n);
}

// Whether an idle link is still there, without a round trip: a server that
// ended the connection (a restart, an administrator) has closed its socket,
// which then reads as ready, and libpq learns of the end by reading it.
// A server that ends a connection first says why (a FATAL message), so the
// end shows on the second read; an idle link has nothing else to read but
// the odd notice.
bool idle_link_alive(Connection& link) {
  for (int reads = 0; reads < 4; ++reads) {
    if (!link.usable()) return false;
    pollfd ready{.fd = PQsocket(link.raw()), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 0) <= 0) return true;
    if (PQconsumeInput(link.raw()) != 1) return false;
  }
  return link.usable();
}

}  // namespace

unsigned default_pool_connections() { return std::clamp(2 * usable_cpus(), 8u, 16u); }

ConnectionPool::ConnectionPool(ConnectionPoolSettings settings, Log log, ConnectionPoolGauges gauges)
    : settings_(std::move(settings)), log_(std::move(log)), gauges_(gauges) {
  const unsigned threads = std::max(1u, settings_.connections);
  running_.resize(threads);
  std::vector<unsigned> shares = settings_.lane_connections;
  if (shares.empty()) shares.push_back(threads);
  for (unsigned share : shares) lanes_.push_back(Lane{.most_running = std::clamp(share, 1u, threads)});
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { run_thread(i); });
  watchdog_ = std::thread([this] { watch_jobs(); });
}

ConnectionPool::~ConnectionPool() {
  Queue dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    add_to(gauges_.waiting, -static_cast<std::int64_t>(queued_));
    for (Lane& lane : lanes_) {
      std::move(lane.queue.begin(), lane.queue.end(), std::back_inserter(dropped));
      lane.queue.clear();
    }
    queued_ = 0;
  }
  changed_.notify_all();
  linkless_.notify_all();
  watchdog_stop_.notify_all();
  for (QueuedJob& queued : dropped) queued.job.finish(JobStatus::dropped);
  for (std::thread& thread : threads_) thread.join();
  watchdog_.join();
}

void ConnectionPool::watch_jobs() {
  // A quarter of the grace between looks: a job is cut at most that late,
  // and one past its queue deadline ended at most that late.
  const auto period = std::max(settings_.watchdog_grace / 4, std::chrono::milliseconds(10));
  std::unique_lock lock(mutex_);
  while (!watchdog_stop_.wait_for(lock, period, [this] { return stopping_; })) {
    const auto now = Clock::now();
    for (RunningJob& job : running_) {
      if (job.socket < 0 || job.cut || now < job.overdue_at) continue;
      // The thread blocked in libpq wakes to a dead link, and drops it.
      ::shutdown(job.socket, SHUT_RDWR);
      job.cut = true;
    }
    // Jobs behind a lane whose connections are all stuck: no thread would
    // take them before their deadline.
    Unserved late;
    take_late_jobs(now, late);
    if (!late.overdue.empty() || !late.closed.empty()) {
      lock.unlock();
      end_unserved(late);
      lock.lock();
    }
  }
}

void ConnectionPool::submit(PoolJob job) {
  std::optional<JobStatus> refused;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      refused = JobStatus::dropped;
    } else if (closing_at_ && now >= *closing_at_) {
      refused = JobStatus::closed;
    } else if (!link_up_ && links_up_ == 0 && !job.waits_for_link) {
      refused = JobStatus::unavailable;
      count(gauges_.unavailable, 1);
    } else {
      const auto overdue_at = now + job.queue_deadline.value_or(settings_.queue_deadline);
      lanes_[std::min(job.lane, lanes_.size() - 1)].queue.push_back(QueuedJob{std::move(job), now, overdue_at});
      ++queued_;
      add_to(gauges_.waiting, 1);
    }
  }
  if (refused) {
    job.finish(*refused);
    return;
  }
  changed_.notify_one();
}

void ConnectionPool::close_at(Clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (!closing_at_ || when < *closing_at_) closing_at_ = when;
}

void ConnectionPool::cut_running() {
  std::lock_guard lock(mutex_);
  cut_for_stop_ = true;
  for (RunningJob& job : running_) {
    if (job.socket < 0 || job.cut) continue;
    ::shutdown(job.socket, SHUT_RDWR);
    job.cut = true;
  }
}

Connected ConnectionPool::open_connection() const {
  Connected connected = connect_database(settings_.conninfo, settings_.connect_timeout);
  if (!connected.connection) return connected;
  // Whole milliseconds, a number this program wrote: nothing to quote.
  const StatementResult set = run_commands(
      *connected.connection, "SET statement_timeout = " + std::to_string(settings_.statement_timeout.count()));
  if (!set.ok()) return {std::nullopt, "can't set the statement timeout: " + set.error};
  return connected;
}

bool ConnectionPool::job_ready() const {
  return std::any_of(lanes_.begin(), lanes_.end(),
                     [](const Lane& lane) { return !lane.queue.empty() && lane.running < lane.most_running; });
}

std::size_t ConnectionPool::next_lane() const {
  std::size_t best = lanes_.size();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const Lane& lane = lanes_[i];
    if (lane.queue.empty() || lane.running >= lane.most_running) continue;
    if (best == lanes_.size() || lane.queue.front().queued_at < lanes_[best].queue.front().queued_at) best = i;
  }
  return best;
}

void ConnectionPool::take_jobs_if_down(Unserved& unserved) {
  if (link_up_ || links_up_ > 0) return;
  for (Lane& lane : lanes_) {
    Queue kept;
    for (QueuedJob& queued : lane.queue) {
      (queued.job.waits_for_link ? kept : unserved.unavailable).push_back(std::move(queued));
    }
    const std::size_t taken = lane.queue.size() - kept.size();
    queued_ -= taken;
    add_to(gauges_.waiting, -static_cast<std::int64_t>(taken));
    lane.queue = std::move(kept);
  }
}

void ConnectionPool::take_late_jobs(Clock::time_point now, Unserved& unserved) {
  const bool closed = closing_at_ && now >= *closing_at_;
  for (Lane& lane : lanes_) {
    // Oldest first in each queue: the late ones are at its front. (A job
    // given a longer deadline of its own, a rare read-back, may so hold up
    // the ending of one behind it until it runs or ends.)
    while (!lane.queue.empty() && (closed || now >= lane.queue.front().overdue_at)) {
      (closed ? unserved.closed : unserved.overdue).push_back(std::move(lane.queue.front()));
      lane.queue.pop_front();
      --queued_;
      add_to(gauges_.waiting, -1);
    }
  }
}

void ConnectionPool::end_unserved(Unserved& unserved) const {
  count(gauges_.unavailable, unserved.unavailable.size() + unserved.overdue.size());
  for (QueuedJob& queued : unserved.unavailable) queued.job.finish(JobStatus::unavailable);
  for (QueuedJob& queued : unserved.overdue) queued.job.finish(JobStatus::overdue);
  for (QueuedJob& queued : unserved.closed) queued.job.finish(JobStatus::closed);
  unserved = {};
}

void ConnectionPool::log(const std::string& line) const {
  if (!line.empty() && log_) log_(line);
}

void ConnectionPool::run_thread(std::size_t index) {
  std::optional<Connection> link;
  std::uint64_t link_generation = 0;

  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::string line;
    Unserved unserved;

    if (link && link_generation != generation_) {
      // Another thread lost its link: this one most likely went too.
      --links_up_;
      add_to(gauges_.connections_up, -1);
      take_jobs_if_down(unserved);
      lock.unlock();
      link.reset();
      end_unserved(unserved);
      lock.lock();
      continue;
    }

    if (!link) {
      // Link down: one attempt at a time, each a retry interval after the
      // last failed. Link up (at the start, or another thread just opened
      // one): every thread without a link connects at once.
      const bool scouting = !link_up_;
      if (scouting && attempting_) {
        linkless_.wait(lock);
        continue;
      }
      if (scouting && Clock::now() < next_attempt_at_) {
        linkless_.wait_until(lock, next_attempt_at_);
        continue;
      }
      if (scouting) attempting_ = true;
      lock.unlock();
      Connected connected = open_connection();
      lock.lock();
      if (scouting) attempting_ = false;
      if (connected.connection) {
        link = std::move(connected.connection);
        link_generation = generation_;
        ++links_up_;
        add_to(gauges_.connections_up, 1);
        if (!link_up_) {
          link_up_ = true;
          line = "database link regained";
        }
      } else {
        if (link_up_) {
          link_up_ = false;
          line = "database link lost: " + connected.error;
        }
        next_attempt_at_ = Clock::now() + settings_.retry_interval;
        take_jobs_if_down(unserved);
      }
      linkless_.notify_all();
      if (!line.empty() || !unserved.unavailable.empty()) {
        lock.unlock();
        log(line);
        end_unserved(unserved);
        lock.lock();
      }
      continue;
    }

    changed_.wait(lock, [&] { return stopping_ || job_ready() || link_generation != generation_; });
    if (stopping_ || link_generation != generation_) continue;
    take_late_jobs(Clock::now(), unserved);
    if (!unserved.overdue.empty() || !unserved.closed.empty()) {
      lock.unlock();
      end_unserved(unserved);
      lock.lock();
      continue;
    }
    if (!idle_link_alive(*link)) {
      // Found dead before any job tried it: no job need fail for it. The
      // link goes, and this thread opens another before it takes a job;
      // the others look at theirs meanwhile, as theirs most likely went too.
      --links_up_;
      add_to(gauges_.connections_up, -1);
      changed_.notify_all();
      lock.unlock();
      link.reset();
      lock.lock();
      continue;
    }
    const std::size_t lane_index = next_lane();
    if (lane_index == lanes_.size()) continue;
    Lane& lane = lanes_[lane_index];
    PoolJob job = std::move(lane.queue.front().job);
    lane.queue.pop_front();
    --queued_;
    ++lane.running;
    add_to(gauges_.waiting, -1);
    add_to(gauges_.running, 1);
    running_[index] = RunningJob{PQsocket(link->raw()),
                                 Clock::now() + settings_.statement_timeout + settings_.watchdog_grace, false};
    lock.unlock();

    // libpq's status, checked without a round trip: a link that broke while
    // idle shows here only once a statement tried it, which is the job's.
    bool lost = !link->usable();
    if (!lost) {
      job.work(*link);
      lost = !link->usable();
    }
    std::string error = lost ? link->error_message() : std::string();

    lock.lock();
    if (running_[index].cut) {
      // Whatever the work saw, the link is gone now: what it did may not have
      // committed, and the connection cannot be used again.
      lost = true;
      error = "no answer within " +
              std::to_string((settings_.statement_timeout + settings_.watchdog_grace).count()) + " ms";
    }
    running_[index] = RunningJob{};
    --lane.running;
    add_to(gauges_.running, -1);
    if (lost) {
      --links_up_;
      add_to(gauges_.connections_up, -1);
      ++generation_;
      if (link_up_ && !cut_for_stop_) {
        link_up_ = false;
        line = "database link lost: " + error;
      }
      take_jobs_if_down(unserved);
      changed_.notify_all();
    }
    lock.unlock();
    if (lost) link.reset();
    log(line);
    if (lost) count(gauges_.unavailable, 1);
    job.finish(lost ? JobStatus::unavailable : JobStatus::done);
    end_unserved(unserved);
    lock.lock();
  }

  if (link) {
    --links_up_;
    add_to(gauges_.connections_up, -1);
  }
}

}  // namespace strov::pg
