#include "server/event_queue.h"

namespace strov {

void EventQueue::push(HttpEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `event` is released outside the lock, below
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

std::optional<HttpEvent> EventQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  HttpEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  std::deque<HttpEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(events_);
  }
  ready_.notify_all();
}

}  // namespace strov
