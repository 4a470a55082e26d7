// Threads that do the main thread's slow work (password hashes, world saves,
// the accounts file), so that light requests never wait behind it. A job
// carries the request it serves and copies of everything it reads; the step
// its work returns goes back to the main thread with the request, through the
// HTTP layer's queue like an arrived body. Jobs never touch the main thread's
// state.

#ifndef STROV_POOLS_WORK_POOL_H_
#define STROV_POOLS_WORK_POOL_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http/request.h"
#include "metrics/instruments.h"

namespace strov {

// Where a pool keeps its jobs queued and its jobs running, when anyone asks.
struct PoolGauges {
  Gauge* waiting = nullptr;
  Gauge* running = nullptr;
};

// Threads besides the pool's own, at the process's priority, each of which
// takes a job only while its own CPU budget (`fraction` of a CPU, up to
// `saved` banked) has time: password work keeps that share however busy the
// light requests keep the rest, and takes no more of it. The pool's own
// threads, below them, still run in whatever the others leave. (They are
// threads of their own because an unprivileged thread that lowered its
// priority may never raise it again.)
struct ReservedShare {
  unsigned threads = 0;
  double fraction = 0;
  std::chrono::nanoseconds saved{0};
};

class WorkPool {
 public:
  // Runs on a pool thread and returns the step that finishes on the main thread.
  using Work = std::function<Resumption()>;
  // Hands a finished job's request and step to the main thread; called on the
  // pool thread.
  using Deliver = std::function<void(Request request, Resumption resume)>;

  // `nice_increment` 0 keeps the threads at the process's priority.
  WorkPool(unsigned threads, int nice_increment, Deliver deliver, PoolGauges gauges = {},
           ReservedShare reserved = {});
  // Waits for the jobs that are running; those not started are dropped, and
  // their requests answered 500.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Jobs start in the order they were submitted, as threads come free.
  void submit(Request request, Work work);

 private:
  struct Job {
    Request request;
    Work work;
  };

  void run_jobs(int nice_increment);
  void run_reserved_jobs(ReservedShare share);
  void run(Job& job);

  Deliver deliver_;
  const PoolGauges gauges_;
  std::mutex mutex_;
  std::condition_variable ready_;
  // With reserved threads, each job wakes every waiting thread: a reserved
  // one whose budget is spent would otherwise swallow the wake-up.
  const bool wake_all_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace strov

#endif  // STROV_POOLS_WORK_POOL_H_
