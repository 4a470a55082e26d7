/*
 * Passes HTTP events in order to a reader that takes the whole backlog at once, all under one
 * mutex.
 */
#include "server/event_queue.h"

namespace strov {

void EventQueue::push(HttpEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `event` is released outside the lock, below
    events_.push_back(std::move(event));
    wake = reader_waiting_;
  }
  if (wake) ready_.notify_one();
}

bool EventQueue::take_all(std::deque<HttpEvent>& out) {
  std::unique_lock lock(mutex_);
  while (!closed_ && events_.empty()) {
    reader_waiting_ = true;
    ready_.wait(lock);
    reader_waiting_ = false;
  }
  if (closed_) return false;
  // An empty `out` simply trades places with the queue; otherwise its older events stay in front.
  if (out.empty()) {
    out.swap(events_);
  } else {
    for (HttpEvent& event : events_) out.push_back(std::move(event));
    events_.clear();
  }
  return true;
}

void EventQueue::close() {
  // Declared outside the locked block, so the dropped requests are released after the mutex.
  std::deque<HttpEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(events_);
  }
  ready_.notify_all();
}

}  // namespace strov
