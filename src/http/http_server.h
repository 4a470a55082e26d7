// The HTTP layer: a listener, the threads that accept connections and run
// their I/O, and the hand-over through which requests reach the main thread.
// Each thread runs an I/O context of its own and each connection lives on one
// of them, so a connection's handlers never run concurrently and the threads
// share no scheduler lock. The main thread runs one of the contexts as well:
// the requests it reads itself cross no thread.

#ifndef STROV_HTTP_HTTP_SERVER_H_
#define STROV_HTTP_HTTP_SERVER_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client_address.h"
#include "http/main_thread.h"
#include "http/http_limits.h"
#include "http/listening_socket.h"
#include "metrics/server_metrics.h"

namespace strov {

struct ConnectionHub;

struct HttpServerSettings {
  // Connections from these proxies (and every one on a Unix socket) hold a
  // share of the connection cap together, larger than a client's.
  TrustedProxies trusted;
  // Request bodies buffered at once share this many bytes, of which one
  // client may hold at most 1/`budget_share_per_client`.
  std::size_t buffered_bytes = http_limits::buffered_bytes;
  std::size_t budget_share_per_client = http_limits::budget_share_per_client;
  // A body's or a reply's wait for its share, before it is answered 503.
  std::chrono::steady_clock::duration budget_wait = http_limits::budget_wait_deadline;
  // Files the layers above keep open between requests, at most: their
  // descriptors are kept from connections, but only out of the part of the
  // descriptor limit past 512, so a low limit still goes to connections.
  std::size_t files_kept_open = 0;
  // Replies, open connections and the budget are counted here when given;
  // it must outlive the server.
  HttpMetrics* metrics = nullptr;
};

// A stop's times (see HttpServer::drain).
struct DrainTimes {
  // Until then a request under way may still send its body.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10);
  // Past the deadline, what the main thread and its workers still do for
  // requests (a save, a hash, a query) gets this long before the
  // connections are cut.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
};

// What a drain found when it began: connections with a request under way
// (or its reply going out), and idle ones, closed at once.
struct DrainStart {
  std::size_t busy = 0;
  std::size_t idle = 0;
};

// How it ended: how long it took, the requests answered 503 at the
// deadline, and the connections still open at the last call, cut.
struct DrainEnd {
  std::chrono::steady_clock::duration took{};
  std::size_t refused = 0;
  std::size_t cut = 0;
};

// Run on the main thread; either may be empty.
struct DrainReports {
  std::function<void(DrainStart)> started;
  std::function<void(DrainEnd)> ended;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerSettings settings = {});
  ~HttpServer();  // stops the HTTP threads; open connections are dropped
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on the first address of the list that takes it. On
  // failure, the description of the last attempt's error.
  std::optional<std::string> listen(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  // Instead: listens on a Unix stream socket at `path` for the reverse proxy
  // (see listen_on_unix_socket; before other threads create files). Its
  // peers are the proxy: their requests are marked from_proxy_socket. The
  // file is removed when the server is destroyed.
  std::optional<std::string> listen_unix(const std::string& path);
  // The socket file listen_unix made; none when listening on TCP.
  const std::optional<SocketFile>& socket_file() const;

  // Before start: what answers requests on the thread that read them.
  void answer_locally(LocalAnswer answer);
  // Before start: the lines the layer's own refusals carry (see
  // ConnectionHub::refusal_fields), from any HTTP thread.
  void add_to_refusals(std::function<std::string(const RequestHead&)> fields);

  // Starts accepting and the HTTP threads; from now on connections are read
  // and their requests queued for the main thread.
  void start();

  // Runs the main thread on the calling thread: its share of the
  // connections, and `handle` for every event, until stop is called or
  // accepting has failed for good. When the server has a thread for every
  // usable CPU, the calling thread is kept on the first of them from here
  // on, as each HTTP thread is on its own: start the threads that must be
  // free to move (the workers) before calling this.
  void run(EventHandler handle);
  // From a handler: run returns once it is done.
  void stop();

  // Main thread, once: a clean stop. The listener closes at once (new
  // connections are refused; a Unix socket's file goes), idle connections
  // close, and every other connection closes after its current reply, which
  // says "Connection: close"; a request the main thread has goes on as ever.
  // At `times.deadline`, a request still waiting for its body (or for memory)
  // is answered 503 {"error":"server shutting down, try again"} with
  // Retry-After: 1 and a head still arriving is dropped. Once no connection
  // is left, or at deadline + grace with the rest cut, `reports.ended` runs
  // and run returns.
  void drain(DrainTimes times, DrainReports reports);

  // The main thread's I/O context, for what runs there beside the requests
  // (the stop signals).
  boost::asio::io_context& main_context();
  // Every thread's I/O context, the main thread's first: for what each
  // thread runs beside its connections (a database link of its own). They
  // live as long as the server.
  std::vector<boost::asio::io_context*> loops();

  // From any thread: `resume` runs on the main thread with `request` (which
  // may be empty), after the events already queued. Dropped, and the
  // request answered 500, once the main thread has stopped for good.
  void resume_later(Request request, Resumption resume);

  // The bound TCP address; a default endpoint on a Unix socket.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  class Acceptor;

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void arm_quiet_check();
  // The CPU the thread of context `index` is kept on; none: free to move.
  std::optional<unsigned> cpu_of_thread(std::size_t index) const;
  void on_quiet_check();
  void finish_drain(std::size_t cut);

  // A drain under way; main thread only.
  struct Drain {
    Drain(boost::asio::io_context& main, DrainReports reports)
        : reports(std::move(reports)), deadline(main), last_call(main) {}
    DrainReports reports;
    std::chrono::steady_clock::time_point started;
    boost::asio::steady_timer deadline;
    boost::asio::steady_timer last_call;
    bool finished = false;
  };

  // One per thread: the first is the main thread's, the last also runs the
  // acceptor.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keep the threads running while every connection waits on the main
  // thread and accepting is paused at the cap.
  std::vector<WorkGuard> work_;
  std::shared_ptr<ConnectionHub> hub_;
  std::shared_ptr<Acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::vector<unsigned> thread_cpus_;  // by context; empty: every thread free to move
  // Main thread only: a look, every while, whether memory was let go since
  // the last look (the hub's flag, which every thread sets) and, once that
  // has stopped, whether freed memory is still to be handed back.
  std::unique_ptr<boost::asio::steady_timer> quiet_check_;
  bool trim_due_ = false;
  std::unique_ptr<Drain> drain_;
};

}  // namespace strov

#endif  // STROV_HTTP_HTTP_SERVER_H_
