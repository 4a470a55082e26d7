#include "http/main_thread.h"

#include <boost/asio/post.hpp>

namespace strov {

void MainThread::deliver(HttpEvent event) {
  if (context_.get_executor().running_in_this_thread()) {
    handler_(std::move(event));
    return;
  }
  bool post_handling = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // `event` is released outside the lock, below
    queued_.push_back(std::move(event));
    post_handling = !std::exchange(handling_posted_, true);
  }
  if (post_handling) boost::asio::post(context_, [this] { handle_queued(); });
}

void MainThread::handle_queued() {
  {
    std::lock_guard lock(mutex_);
    handling_.swap(queued_);
    handling_posted_ = false;
  }
  for (HttpEvent& event : handling_) handler_(std::move(event));
  handling_.clear();  // keeps its memory for the next batch
}

void MainThread::close() {
  std::deque<HttpEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queued_);
  }
}

}  // namespace strov
