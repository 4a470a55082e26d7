// The hand-over point between the HTTP threads and the main thread: complete
// request heads and arrived bodies, in the order they became ready.

#ifndef STROV_SERVER_EVENT_QUEUE_H_
#define STROV_SERVER_EVENT_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "server/request.h"

namespace strov {

struct BodyArrival {
  std::string text;
  BodyContinuation then;
};

// A new request (no `body`), or the body that a handler asked for, with the
// handler's continuation.
struct HttpEvent {
  Request request;
  std::optional<BodyArrival> body;
};

class EventQueue {
 public:
  // Dropped (the request answered 500) once the queue is closed.
  void push(HttpEvent event);
  // Blocks until an event is ready; none once the queue is closed.
  std::optional<HttpEvent> pop();
  // No more events will be delivered; wakes the waiting reader.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HttpEvent> events_;
  bool closed_ = false;
};

}  // namespace strov

#endif  // STROV_SERVER_EVENT_QUEUE_H_
