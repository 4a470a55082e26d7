/*
 * Times a callback on its own thread by a condition wait that stopping cuts short.
 */
#include "os/periodic_wake.h"

#include <utility>

namespace strov {

// thread_ is declared last, so the thread starts only once the members it uses exist.
PeriodicWake::PeriodicWake(std::chrono::milliseconds period, std::function<void()> wake)
    : wake_(std::move(wake)), thread_([this, period] { run(period); }) {}

PeriodicWake::~PeriodicWake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_one();
  thread_.join();
}

void PeriodicWake::run(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop_requested_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    wake_();
    lock.lock();
    // Counted from the call's end, so slow calls stretch the interval instead of piling up.
    next = std::chrono::steady_clock::now() + period;
  }
}

}  // namespace strov
