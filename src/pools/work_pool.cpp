/*
 * Runs queued jobs on two kinds of threads that share one queue: ordinary ones take the front job
 * as soon as there is one, reserved ones only while their CPU budget allows. The queue and the
 * stop flag change under the mutex, while the jobs themselves run outside it.
 */
#include "pools/work_pool.h"

#include "os/cpu_budget.h"
#include "os/scheduling.h"

namespace strov {

namespace {

void add_to(Gauge* gauge, std::int64_t n) {
  if (gauge != nullptr) gauge->add(n);
}

}  // namespace

WorkPool::WorkPool(unsigned threads, int nice_increment, Deliver deliver, PoolGauges gauges, ReservedShare reserved)
    : deliver_(std::move(deliver)), gauges_(gauges), wake_all_(reserved.threads > 0) {
  // Threads start in the body, once every member they use has been built.
  for (unsigned i = 0; i < reserved.threads; ++i) threads_.emplace_back([this, reserved] { run_reserved_jobs(reserved); });
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, nice_increment] { run_jobs(nice_increment); });
}

WorkPool::~WorkPool() {
  // Outlives the lock, so unstarted jobs are destroyed with the mutex free, after the threads have
  // been joined.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    add_to(gauges_.waiting, -static_cast<std::int64_t>(jobs_.size()));
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::submit(Request request, Work work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(Job{std::move(request), std::move(work)});
    add_to(gauges_.waiting, 1);
  }
  if (wake_all_) {
    ready_.notify_all();
  } else {
    ready_.notify_one();
  }
}

void WorkPool::run_jobs(int nice_increment) {
  if (nice_increment > 0) lower_current_thread_priority(nice_increment);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      add_to(gauges_.waiting, -1);
      add_to(gauges_.running, 1);
    }
    run(job);
  }
}

void WorkPool::run_reserved_jobs(ReservedShare share) {
  using Clock = std::chrono::steady_clock;
  CpuBudget budget(share.fraction, share.saved, Clock::now());
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) return;
        // A spent budget waits before it looks at the queue, so the jobs go
        // to the pool's other threads meanwhile.
        if (const auto wait = budget.wait_at(Clock::now()); wait > Clock::duration::zero()) {
          // A notification can end this wait early; the loop then checks everything again, so a
          // spent budget doesn't hold up shutdown.
          ready_.wait_for(lock, wait);
        } else if (jobs_.empty()) {
          ready_.wait(lock);
        } else {
          break;
        }
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      add_to(gauges_.waiting, -1);
      add_to(gauges_.running, 1);
    }
    const auto cpu_before = current_thread_cpu_time();
    run(job);
    // Charged by CPU time used, so time a job spends blocked costs nothing. The charge follows the
    // job, which is never cut short.
    budget.charge(current_thread_cpu_time() - cpu_before, Clock::now());
  }
}

void WorkPool::run(Job& job) {
  Resumption resume = job.work();
  add_to(gauges_.running, -1);
  deliver_(std::move(job.request), std::move(resume));
}

}  // namespace strov
