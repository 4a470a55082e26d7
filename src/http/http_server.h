// The HTTP layer: a listener, the HTTP threads that accept connections and
// run their I/O, and the queue through which requests reach the main thread.
// Each HTTP thread runs an I/O context of its own and each connection lives on
// one of them, so a connection's handlers never run concurrently and the
// threads share no scheduler lock.

#ifndef STROV_HTTP_HTTP_SERVER_H_
#define STROV_HTTP_HTTP_SERVER_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client_address.h"
#include "http/event_queue.h"
#include "http/http_limits.h"
#include "metrics/server_metrics.h"

namespace strov {

struct ConnectionHub;

class HttpServer {
 public:
  // Connections from `trusted` proxies are not held to the per-client share
  // of the connection cap.
  // Request bodies buffered at once share `buffered_bytes`.
  // Replies, open connections and the budget are counted in `metrics` when
  // given, which must outlive the server.
  explicit HttpServer(TrustedProxies trusted = {}, std::size_t buffered_bytes = http_limits::buffered_bytes,
                      HttpMetrics* metrics = nullptr);
  ~HttpServer();  // stops the HTTP threads; open connections are dropped
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the first address of the list that takes it. On
  // failure, the description of the last attempt's error.
  std::optional<std::string> listen(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

  // Before start: the requests answered on the HTTP threads themselves.
  void answer_statelessly(StatelessAnswer answer);

  // Starts accepting; connections are read and their requests queued from now
  // on, on the HTTP threads.
  void start();

  // Blocks until a request or an asked-for body is ready; none once the layer
  // can deliver no more (accepting failed for good).
  std::optional<HttpEvent> next_event();

  // From any thread: queues `resume` to run on the main thread with `request`
  // (which may be empty), after the events already queued. Dropped, and the
  // request answered 500, once the layer can deliver no more.
  void resume_later(Request request, Resumption resume);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  class Acceptor;

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // One per HTTP thread; the first also runs the acceptor.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keep the HTTP threads running while every connection waits on the main
  // thread and accepting is paused at the cap.
  std::vector<WorkGuard> work_;
  std::shared_ptr<ConnectionHub> hub_;
  std::shared_ptr<Acceptor> acceptor_;
  std::vector<std::thread> threads_;
  // Main thread only: events taken from the queue and not yet delivered, and
  // whether any were delivered since memory was last handed back.
  std::deque<HttpEvent> taken_;
  bool busy_since_trim_ = false;
};

}  // namespace strov

#endif  // STROV_HTTP_HTTP_SERVER_H_
