/*
 * Runs the handler inline on the context's own thread, and queues events from elsewhere for a
 * posted drain.
 */
#include "http/main_thread.h"

#include <boost/asio/post.hpp>

namespace strov {

void MainThread::deliver(HttpEvent event) {
  // False until the context runs, even on the main thread.
  if (context_.get_executor().running_in_this_thread()) {
    handler_(std::move(event));
    return;
  }
  queued_.push(std::move(event), [this] {
    boost::asio::post(context_, [this] { queued_.take_all([this](HttpEvent& event) { handler_(std::move(event)); }); });
  });
}

void MainThread::close() { queued_.close(); }

}  // namespace strov
