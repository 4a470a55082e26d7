/*
 * Passes events between threads under one mutex: a push signals only while the reader is marked as
 * waiting, and closing discards whatever is still queued.
 */
#include "http/event_queue.h"

namespace strov {

void EventQueue::push(HttpEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `event` is released outside the lock, below
    events_.push_back(std::move(event));
    // Read under the lock, so the notify can come after it and the woken reader need not wait for
    // this thread.
    wake = reader_waiting_;
  }
  if (wake) ready_.notify_one();
}

EventQueue::Taken EventQueue::take_all(std::deque<HttpEvent>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!closed_ && events_.empty()) {
    reader_waiting_ = true;
    const auto ready = [this] { return closed_ || !events_.empty(); };
    if (timeout == std::chrono::milliseconds::max()) {
      ready_.wait(lock, ready);
    } else {
      ready_.wait_for(lock, timeout, ready);
    }
    reader_waiting_ = false;
  }
  if (closed_) return Taken::closed;
  if (events_.empty()) return Taken::timed_out;
  // Swapping takes the batch without moving single events; with 2 already in `out`, 3 queued ones
  // go behind them.
  if (out.empty()) {
    out.swap(events_);
  } else {
    for (HttpEvent& event : events_) out.push_back(std::move(event));
    events_.clear();
  }
  return Taken::events;
}

void EventQueue::close() {
  // Outlives the lock, so the discarded events are destroyed without holding the mutex.
  std::deque<HttpEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(events_);
  }
  ready_.notify_all();
}

}  // namespace strov
