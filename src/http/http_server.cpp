#include "http/http_server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/client_address.h"
#include "http/http_connection.h"
#include "http/http_limits.h"
#include "http/listening_socket.h"
#include "os/log.h"
#include "os/scheduling.h"
#include "text/text_table.h"

namespace strov {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::milliseconds idle_before_trim{1000};

// Descriptors kept free below the limit for the listener, the odd accept in
// flight and the files requests open.
constexpr rlim_t spare_descriptors = 64;
// The files the layers above keep open between requests are kept from
// connections only out of the part of the limit past this, so a low limit
// still goes to connections first (the layers above let their files go when
// an open of theirs finds no descriptor left).
constexpr rlim_t kept_open_past_limit = 512;
// New connections taken at once after an accept, before other work on the
// acceptor's thread gets its turn.
constexpr int accept_burst = 256;
// At the cap with no connection idle, or one that turned busy as it was to
// close: how soon to look again while a newcomer waits.
constexpr std::chrono::milliseconds room_retry{250};

// Raises the descriptor limit to the hard limit and returns how many
// connections fit under it beside `files_kept_open`.
std::size_t connection_cap(std::size_t files_kept_open) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      rlimit raised = limit;
      raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur != RLIM_INFINITY) {
      rlim_t spare = spare_descriptors;
      if (limit.rlim_cur > kept_open_past_limit) {
        spare += std::min<rlim_t>(files_kept_open, limit.rlim_cur - kept_open_past_limit);
      }
      rlim_t usable = limit.rlim_cur > 2 * spare ? limit.rlim_cur - spare : spare;
      return std::min<std::size_t>(http_limits::max_connections, usable);
    }
  }
  return http_limits::max_connections;
}

// The main thread (context 0) does every request's table work besides the
// I/O of its own connections, so it gets one new connection for every four
// each HTTP thread gets.
std::vector<std::size_t> connection_turns(std::size_t contexts) {
  std::vector<std::size_t> turns{0};
  for (int round = 0; round < 4; ++round) {
    for (std::size_t context = 1; context < contexts; ++context) turns.push_back(context);
  }
  return turns;
}

// Errors after which accepting again later can succeed.
bool is_transient_accept_error(const boost::system::error_code& error) {
  using namespace asio::error;
  return error == connection_aborted || error == no_descriptors || error == no_buffer_space ||
         error == no_memory || error == interrupted || error == try_again || error == would_block ||
         error == connection_reset || error.value() == ENFILE || error.value() == EPROTO ||
         error.value() == EPERM || error.value() == ENETDOWN || error.value() == EHOSTUNREACH;
}

}  // namespace

// Accepts while fewer than the cap are open; at the cap, new connections wait
// in the listen backlog until one closes. Runs on the last context's thread
// alone (an HTTP thread, or the main thread when it is the only one) and
// hands the connections to the contexts in turn.
class HttpServer::Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(const std::vector<std::unique_ptr<asio::io_context>>& contexts, std::shared_ptr<ConnectionHub> hub,
           TrustedProxies trusted, std::size_t files_kept_open)
      : contexts_(contexts), home_(contexts.back()->get_executor()), acceptor_(home_), retry_timer_(home_),
        room_timer_(home_),
        hub_(std::move(hub)), trusted_(std::move(trusted)), cap_(connection_cap(files_kept_open)),
        per_client_cap_(std::max<std::size_t>(1, cap_ / http_limits::connection_cap_share_per_client)),
        proxies_cap_(std::max<std::size_t>(1, cap_ / http_limits::connection_cap_share_for_proxies)),
        turns_(connection_turns(contexts.size())) {}

  std::optional<std::string> listen(const std::vector<tcp::endpoint>& endpoints) {
    if (std::optional<std::string> error = listen_on_first(acceptor_, endpoints)) return error;
    boost::system::error_code error;
    acceptor_.non_blocking(true, error);  // see take_waiting_connections
    if (!error) return std::nullopt;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return os_error_text(error.value());
  }

  std::optional<std::string> listen_unix(const std::string& path) {
    UnixListening listening = listen_on_unix_socket(acceptor_, path);
    if (!listening.file) return std::move(listening.error);
    socket_file_ = std::move(listening.file);
    boost::system::error_code error;
    acceptor_.non_blocking(true, error);  // see take_waiting_connections
    if (!error) return std::nullopt;
    close_listener();
    return os_error_text(error.value());
  }

  const std::optional<SocketFile>& socket_file() const { return socket_file_; }

  // Once nothing accepts any more: a Unix socket's file goes with it.
  void close_listener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (socket_file_) remove_socket_file(*socket_file_);
    socket_file_.reset();
  }

  tcp::endpoint local_endpoint() const {
    boost::system::error_code ignored;
    return tcp_endpoint_of(acceptor_.local_endpoint(ignored)).value_or(tcp::endpoint());
  }

  void start() {
    asio::dispatch(home_, [self = shared_from_this()] { self->accept(); });
  }

  // From any HTTP thread, when a connection is gone.
  void connection_closed(const std::string& client, std::uint64_t id) {
    asio::post(home_, [self = shared_from_this(), client, id] {
      --self->open_;
      self->live_.erase(id);
      self->publish_open();
      if (!client.empty()) {
        auto held = self->per_client_.find(client);
        if (--held->second == 0) self->per_client_.erase(held);
      }
      if (self->draining_) {
        if (self->open_ == 0 && self->all_gone_) std::exchange(self->all_gone_, nullptr)();
        return;
      }
      if (self->paused_) {
        self->paused_ = false;
        self->accept();
      }
    });
  }

  // From any thread: nothing is accepted any more (the listener closes, a
  // Unix socket's file goes) and every open connection begins its drain,
  // counted in `tally`. `all_gone` runs on this thread once none is open.
  void drain(std::shared_ptr<DrainTally> tally, std::function<void()> all_gone) {
    asio::post(home_, [self = shared_from_this(), tally = std::move(tally), all_gone = std::move(all_gone)]() mutable {
      // Connections the kernel has completed are the clients' already: taken
      // (as far as the cap allows) rather than reset with the listener, and
      // answered if their request has arrived.
      while (self->open_ < self->cap_ && self->take_waiting_connections() > 0) {
      }
      self->draining_ = true;
      self->retry_timer_.cancel();
      self->room_timer_.cancel();
      self->close_listener();
      std::vector<std::shared_ptr<Connection>> open = self->open_connections();
      tally->expected.store(open.size() + 1);
      for (const auto& connection : open) connection->begin_drain(tally);
      tally->settle_one();  // its own part, so that with none open it still reports
      if (self->open_ == 0) {
        all_gone();
        return;
      }
      self->all_gone_ = std::move(all_gone);
    });
  }

  // From any thread, after drain: `act` runs on this thread with every
  // connection still open, then `then` with how many there were.
  void for_each_open(std::function<void(Connection&)> act, std::function<void(std::size_t)> then) {
    asio::post(home_, [self = shared_from_this(), act = std::move(act), then = std::move(then)] {
      std::vector<std::shared_ptr<Connection>> open = self->open_connections();
      for (const auto& connection : open) act(*connection);
      then(open.size());
    });
  }

 private:
  std::vector<std::shared_ptr<Connection>> open_connections() const {
    std::vector<std::shared_ptr<Connection>> open;
    open.reserve(live_.size());
    for (const auto& [id, weak] : live_) {
      if (std::shared_ptr<Connection> connection = weak.lock()) open.push_back(std::move(connection));
    }
    return open;
  }

  void accept() {
    if (draining_) return;
    if (open_ >= cap_) {
      paused_ = true;
      make_room_when_asked();
      return;
    }
    const std::size_t index = turns_[next_turn_];
    next_turn_ = (next_turn_ + 1) % turns_.size();
    acceptor_.async_accept(*contexts_[index],
                           [self = shared_from_this(), index](boost::system::error_code error, ConnectionSocket socket) {
                             self->on_accept(error, std::move(socket), index);
                           });
  }

  void on_accept(const boost::system::error_code& error, ConnectionSocket socket, std::size_t index) {
    if (draining_) {  // the listener was closed for a stop
      if (!error) admit(std::move(socket), index);  // accepted just before: the client's already
      return;
    }
    if (error) {
      if (!is_transient_accept_error(error)) {
        hub_->main_thread.close();  // nothing more can arrive: the main loop ends
        hub_->main_thread.context().stop();
        return;
      }
      // Out of descriptors or memory: try again shortly rather than spin.
      retry_timer_.expires_after(std::chrono::milliseconds(50));
      retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->accept(); });
      return;
    }
    admit(std::move(socket), index);
    take_waiting_connections();
    accept();
  }

  // At the cap: once a connection waits in the backlog, the one idle the
  // longest gives way to it, so that clients keeping connections alive
  // without using them cannot lock everyone else out; its client reconnects
  // as after the idle timeout. When none is idle the newcomer waits for a
  // close, and every while it looks again.
  void make_room_when_asked() {
    if (room_asked_) return;
    room_asked_ = true;
    acceptor_.async_wait(StreamAcceptor::wait_read, [self = shared_from_this()](boost::system::error_code error) {
      self->room_asked_ = false;
      if (error || self->draining_ || !self->paused_) return;
      self->make_room();
    });
  }

  void make_room() {
    if (std::shared_ptr<Connection> idlest = longest_idle()) idlest->close_if_idle();
    // Its close resumes accepting; should it have become busy instead, or
    // none was idle, look again.
    room_timer_.expires_after(room_retry);
    room_timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error || self->draining_ || !self->paused_) return;
      self->make_room_when_asked();
    });
  }

  std::shared_ptr<Connection> longest_idle() const {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> idlest;
    std::chrono::steady_clock::time_point idlest_since = now;
    for (const auto& [id, weak] : live_) {
      std::shared_ptr<Connection> connection = weak.lock();
      if (!connection) continue;
      const std::optional<std::chrono::steady_clock::time_point> since = connection->evictable_since();
      if (since && *since <= idlest_since) {
        idlest_since = *since;
        idlest = std::move(connection);
      }
    }
    return idlest;
  }

  // `index`: the context the socket belongs to.
  void admit(ConnectionSocket socket, std::size_t index) {
    std::string client = counted_client(socket);
    if (!client.empty()) {
      std::size_t& held = per_client_[client];
      if (held >= (client == trusted_proxies_key ? proxies_cap_ : per_client_cap_)) {
        boost::system::error_code ignored;
        socket.close(ignored);  // this client holds its share already
        return;
      }
      ++held;
    }
    ++open_;
    publish_open();
    const std::uint64_t id = ++last_id_;
    auto connection =
        std::make_shared<Connection>(std::move(socket), hub_, std::move(client), *hub_->inboxes[index], id);
    live_.emplace(id, connection);
    connection->start();
  }

  // A burst of new connections is taken in one go rather than one per turn
  // of this thread's loop, where each would wait behind every ready read of
  // the connections this thread serves: a fresh client is answered quickly
  // even while thousands connect and upload.
  // Returns how many it took.
  int take_waiting_connections() {
    int taken = 0;
    for (; taken < accept_burst && open_ < cap_; ++taken) {
      const std::size_t index = turns_[next_turn_];
      ConnectionSocket socket(*contexts_[index]);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error) break;  // none waiting (would block), or a failure the next async accept reports
      next_turn_ = (next_turn_ + 1) % turns_.size();
      admit(std::move(socket), index);
    }
    return taken;
  }

  void publish_open() const {
    if (hub_->metrics != nullptr) hub_->metrics->connections_open.set(static_cast<std::int64_t>(open_));
  }

  // The key the socket's peer is counted under: trusted_proxies_key for a
  // trusted proxy and every peer of a Unix socket, which carry many clients;
  // empty for a peer that is already gone.
  std::string counted_client(const ConnectionSocket& socket) const {
    if (socket_file_) return std::string(trusted_proxies_key);
    boost::system::error_code error;
    const auto remote = socket.remote_endpoint(error);
    const std::optional<tcp::endpoint> peer = error ? std::nullopt : tcp_endpoint_of(remote);
    if (!peer) return std::string();
    if (is_trusted_proxy(trusted_, peer->address())) return std::string(trusted_proxies_key);
    return client_key(peer->address());
  }

  const std::vector<std::unique_ptr<asio::io_context>>& contexts_;
  asio::io_context::executor_type home_;
  StreamAcceptor acceptor_;
  std::optional<SocketFile> socket_file_;  // listening on a Unix socket: the file it made
  asio::steady_timer retry_timer_;
  asio::steady_timer room_timer_;  // at the cap: the next look for an idle connection
  bool room_asked_ = false;        // a wait for a connection in the backlog is pending
  std::shared_ptr<ConnectionHub> hub_;
  const TrustedProxies trusted_;
  const std::size_t cap_;
  const std::size_t per_client_cap_;
  const std::size_t proxies_cap_;  // for trusted_proxies_key
  // Only touched on the home thread.
  std::size_t open_ = 0;
  TextTable<std::size_t> per_client_;  // client key -> its open connections
  bool paused_ = false;
  // Every open connection by its id, for a drain to reach them.
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
  std::uint64_t last_id_ = 0;
  bool draining_ = false;
  std::function<void()> all_gone_;  // while draining, until none is open
  // The order in which the contexts get new connections, and whose turn it is.
  const std::vector<std::size_t> turns_;
  std::size_t next_turn_ = 0;
};

HttpServer::HttpServer(HttpServerSettings settings) {
  HttpMetrics* metrics = settings.metrics;
  if (metrics != nullptr) metrics->buffer_limit_bytes.set(static_cast<std::int64_t>(settings.buffered_bytes));
  // One thread per CPU, the main thread among them: the handlers' work is
  // light, the rest is parsing and moving bytes, and more threads than CPUs
  // would only add switching. On one CPU the main thread does all the I/O: a
  // second thread there would take turns with it at the scheduler's tick,
  // and every request it read would wait for one.
  const unsigned threads = std::clamp(usable_cpus(), 1u, 5u);
  // With a thread for every CPU, each stays on a CPU of its own. Left free,
  // the scheduler tends to stack two of them on one CPU beside a busy
  // worker (a password hash on the other CPU), so each gets half a CPU and
  // the hash a whole one, whatever its nice value; kept apart, the hash
  // gets only the time the nice value gives it. With more CPUs than
  // threads they stay free, so that several servers on one machine do not
  // all crowd onto the same first CPUs.
  if (std::vector<unsigned> cpus = usable_cpu_numbers(); threads > 1 && cpus.size() == threads) {
    thread_cpus_ = std::move(cpus);
  }
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));  // run by one thread
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  hub_ = std::make_shared<ConnectionHub>(*contexts_.front(), settings.buffered_bytes,
                                         std::max<std::size_t>(1, settings.budget_share_per_client),
                                         settings.budget_wait, metrics);
  for (auto& context : contexts_) hub_->inboxes.push_back(std::make_unique<ReplyInbox>(*context));
  quiet_check_ = std::make_unique<asio::steady_timer>(*contexts_.front());
  acceptor_ = std::make_shared<Acceptor>(contexts_, hub_, std::move(settings.trusted), settings.files_kept_open);
  hub_->connection_closed = [weak = std::weak_ptr<Acceptor>(acceptor_)](const std::string& client, std::uint64_t id) {
    if (auto acceptor = weak.lock()) acceptor->connection_closed(client, id);
  };
}

HttpServer::~HttpServer() {
  hub_->main_thread.close();
  for (auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) thread.join();
  // Connections still queued in the contexts are destroyed with them; nobody
  // is left to count them.
  hub_->connection_closed = nullptr;
  acceptor_->close_listener();
  // The I/O objects before their contexts, and the contexts last first: the
  // acceptor's holds a pending accept whose socket belongs to another.
  quiet_check_.reset();
  drain_.reset();
  acceptor_.reset();
  for (auto& inbox : hub_->inboxes) inbox->close();  // they hold connections, which hold the hub
  work_.clear();
  while (!contexts_.empty()) contexts_.pop_back();
}

std::optional<std::string> HttpServer::listen(const std::vector<tcp::endpoint>& endpoints) {
  return acceptor_->listen(endpoints);
}

std::optional<std::string> HttpServer::listen_unix(const std::string& path) { return acceptor_->listen_unix(path); }

const std::optional<SocketFile>& HttpServer::socket_file() const { return acceptor_->socket_file(); }

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_->local_endpoint(); }

void HttpServer::resume_later(Request request, Resumption resume) {
  hub_->main_thread.deliver(HttpEvent{std::move(request), std::move(resume)});
}

void HttpServer::answer_locally(LocalAnswer answer) { hub_->local_answer = std::move(answer); }

void HttpServer::add_to_refusals(std::function<std::string(const RequestHead&)> fields) {
  hub_->refusal_fields = std::move(fields);
}

void HttpServer::start() {
  acceptor_->start();
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads_.emplace_back([io = contexts_[i].get(), cpu = cpu_of_thread(i)] {
      if (cpu) keep_current_thread_on_cpu(*cpu);
      io->run();
    });
  }
}

void HttpServer::run(EventHandler handle) {
  hub_->main_thread.set_handler([this, handle = std::move(handle)](HttpEvent event) {
    // A step with no request (a timer's wake) is no traffic: counted, a wake
    // every second would keep the quiet check from ever finding it quiet.
    std::atomic<bool>& let_go = hub_->memory_let_go;
    if (!event.request.empty() && !let_go.load(std::memory_order_relaxed)) {
      let_go.store(true, std::memory_order_relaxed);
    }
    handle(std::move(event));
  });
  arm_quiet_check();
  if (std::optional<unsigned> cpu = cpu_of_thread(0)) keep_current_thread_on_cpu(*cpu);
  contexts_.front()->run();
}

std::optional<unsigned> HttpServer::cpu_of_thread(std::size_t index) const {
  if (index >= thread_cpus_.size()) return std::nullopt;
  return thread_cpus_[index];
}

void HttpServer::stop() { contexts_.front()->stop(); }

boost::asio::io_context& HttpServer::main_context() { return *contexts_.front(); }

std::vector<boost::asio::io_context*> HttpServer::loops() {
  std::vector<boost::asio::io_context*> loops;
  for (const std::unique_ptr<asio::io_context>& context : contexts_) loops.push_back(context.get());
  return loops;
}

void HttpServer::drain(DrainTimes times, DrainReports reports) {
  if (drain_) return;  // already under way
  asio::io_context* main = contexts_.front().get();
  drain_ = std::make_unique<Drain>(*main, std::move(reports));
  drain_->started = std::chrono::steady_clock::now();
  hub_->drain_stage.store(DrainStage::draining);
  auto tally = std::make_shared<DrainTally>();
  tally->report = [main, started = drain_->reports.started](std::size_t busy, std::size_t idle) {
    if (started) asio::post(*main, [started, busy, idle] { started(DrainStart{busy, idle}); });
  };
  acceptor_->drain(std::move(tally), [this, main] { asio::post(*main, [this] { finish_drain(0); }); });
  drain_->deadline.expires_after(times.deadline);
  drain_->deadline.async_wait([this](boost::system::error_code error) {
    if (error) return;
    hub_->drain_stage.store(DrainStage::past_deadline);
    acceptor_->for_each_open([](Connection& connection) { connection.pass_drain_deadline(); }, [](std::size_t) {});
  });
  drain_->last_call.expires_after(times.deadline + times.grace);
  drain_->last_call.async_wait([this, main](boost::system::error_code error) {
    if (error) return;
    acceptor_->for_each_open([](Connection& connection) { connection.cut(); },
                             [this, main](std::size_t cut) { asio::post(*main, [this, cut] { finish_drain(cut); }); });
  });
}

void HttpServer::finish_drain(std::size_t cut) {
  if (drain_->finished) return;
  drain_->finished = true;
  drain_->deadline.cancel();
  drain_->last_call.cancel();
  if (drain_->reports.ended) {
    drain_->reports.ended(DrainEnd{.took = std::chrono::steady_clock::now() - drain_->started,
                                   .refused = hub_->refused_at_deadline.load(),
                                   .cut = cut});
  }
  stop();
}

void HttpServer::arm_quiet_check() {
  quiet_check_->expires_after(idle_before_trim);
  quiet_check_->async_wait([this](boost::system::error_code error) {
    if (!error) on_quiet_check();
  });
}

// One wake-up a second, busy or not: the HTTP threads answer pings and close
// connections without a word to this thread, and what they free counts too.
void HttpServer::on_quiet_check() {
  arm_quiet_check();
  if (hub_->memory_let_go.exchange(false, std::memory_order_relaxed)) {
    trim_due_ = true;  // still busy: look again in a while
    return;
  }
  if (!std::exchange(trim_due_, false)) return;
  // Quiet for a while after traffic. Bodies and worlds of up to 4 MiB, and
  // the heads and buffers of thousands of connections, leave freed blocks
  // that the allocator would keep resident for good; hand them back now,
  // off every request's path. malloc_trim goes through every thread's heap.
  hub_->body_memory->let_go();
  ::malloc_trim(0);
}

}  // namespace strov
