// The hand-over point between the HTTP threads and the main thread: complete
// request heads, arrived bodies and work finished elsewhere, as events.
//
// The main thread runs an I/O context of its own and, besides the events,
// serves a share of the connections itself; a request read on the main
// thread is handled where it was read, without a hand-over. Requests read on
// the HTTP threads are queued on that context, in the order they became ready.

#ifndef STROV_HTTP_MAIN_THREAD_H_
#define STROV_HTTP_MAIN_THREAD_H_

#include <boost/asio/io_context.hpp>
#include <functional>

#include "http/batch_queue.h"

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

using EventHandler = std::function<void(HttpEvent event)>;

class MainThread {
 public:
  explicit MainThread(boost::asio::io_context& context) : context_(context) {}

  boost::asio::io_context& context() const { return context_; }

  // From any thread: `event` reaches the handler on the main thread, at
  // once when called there, otherwise after the events queued before it.
  // Events that arrive while the main thread is busy are taken together, so
  // under load its context is woken once per batch rather than per event.
  // Dropped (the request answered 500) once closed.
  void deliver(HttpEvent event);

  // Main thread only, before its context runs: what handles each event.
  void set_handler(EventHandler handler) { handler_ = std::move(handler); }

  // No more events will be handled; those queued are dropped now.
  void close();

 private:
  boost::asio::io_context& context_;
  EventHandler handler_;  // read on the main thread alone
  BatchQueue<HttpEvent> queued_;
};

}  // namespace strov

#endif  // STROV_HTTP_MAIN_THREAD_H_
