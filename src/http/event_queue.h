// The hand-over point between the HTTP threads and the main thread: complete
// request heads and arrived bodies, in the order they became ready.

#ifndef STROV_HTTP_EVENT_QUEUE_H_
#define STROV_HTTP_EVENT_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "http/request.h"

namespace strov {

// A new request (no `resume`), or a request a handler set aside with the
// step that continues it: its body has arrived, or work done on another
// thread has finished. A step that concerns no request comes with an empty
// one.
struct HttpEvent {
  Request request;
  Resumption resume;
};

// Many HTTP threads push; one reader takes everything ready at once, so under
// load the lock is taken once per batch rather than once per request, and a
// reader that is busy is never woken.
class EventQueue {
 public:
  // Dropped (the request answered 500) once the queue is closed.
  void push(HttpEvent event);
  enum class Taken { events, timed_out, closed };

  // Waits up to `timeout` for at least one event, then moves all ready events
  // to the end of `out` in order. Closed wins over ready events.
  Taken take_all(std::deque<HttpEvent>& out, std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  // No more events will be delivered; wakes the waiting reader.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<HttpEvent> events_;
  bool reader_waiting_ = false;
  bool closed_ = false;
};

}  // namespace strov

#endif  // STROV_HTTP_EVENT_QUEUE_H_
