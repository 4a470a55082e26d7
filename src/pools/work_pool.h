// Threads that do the main thread's slow work (password hashes, world saves,
// the accounts file), so that light requests never wait behind it. A job
// carries the request it serves and copies of everything it reads; the step
// its work returns goes back to the main thread with the request, through the
// HTTP layer's queue like an arrived body. Jobs never touch the main thread's
// state.

#ifndef STROV_POOLS_WORK_POOL_H_
#define STROV_POOLS_WORK_POOL_H_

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

class WorkPool {
 public:
  // Runs on a pool thread and returns the step that finishes on the main thread.
  using Work = std::function<Resumption()>;
  // Hands a finished job's request and step to the main thread; called on the
  // pool thread.
  using Deliver = std::function<void(Request request, Resumption resume)>;

  // `nice_increment` 0 keeps the threads at the process's priority.
  WorkPool(unsigned threads, int nice_increment, Deliver deliver, PoolGauges gauges = {});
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

  Deliver deliver_;
  const PoolGauges gauges_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace strov

#endif  // STROV_POOLS_WORK_POOL_H_
