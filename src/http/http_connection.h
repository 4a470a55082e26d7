// One client connection. Everything here runs on the connection's own
// thread (an HTTP thread, or the main thread for its share): reading and
// checking each request's head, reading a body when the main thread asks for
// it, writing replies, and the connection's deadlines. Requests go one at a
// time, so replies leave in request order.

#ifndef STROV_HTTP_HTTP_CONNECTION_H_
#define STROV_HTTP_HTTP_CONNECTION_H_

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/body_memory.h"
#include "http/buffer_budget.h"
#include "http/main_thread.h"
#include "http/refusals.h"
#include "http/reply_inbox.h"
#include "http/http_response.h"
#include "http/request.h"
#include "metrics/server_metrics.h"

namespace strov {

// Where a stop of the server has got to; every connection reads it.
enum class DrainStage : int {
  serving,
  draining,       // every reply closes its connection; idle connections close
  past_deadline,  // a body still arriving, or a wait for memory, is answered 503
};

// What the connections found when a drain began, counted on their own
// threads: the last of `expected` to count itself hands the figures on.
struct DrainTally {
  std::atomic<std::size_t> expected{0};
  std::atomic<std::size_t> busy{0};  // a request under way, or its reply going out
  std::atomic<std::size_t> idle{0};  // closed at once
  std::function<void(std::size_t busy, std::size_t idle)> report;
  void count(bool was_busy) {
    (was_busy ? busy : idle).fetch_add(1, std::memory_order_relaxed);
    settle_one();
  }
  // One expected part done that adds to neither figure.
  void settle_one() {
    if (expected.fetch_sub(1, std::memory_order_acq_rel) == 1) report(busy.load(), idle.load());
  }
};

// The part of a budget of `buffered_bytes` kept for small asks.
SmallAskReserve small_ask_reserve(std::size_t buffered_bytes);

// What every connection shares with the server that accepted it.
struct ConnectionHub {
  ConnectionHub(boost::asio::io_context& main_context, std::size_t buffered_bytes, std::size_t share_per_client,
                std::chrono::steady_clock::duration budget_wait, HttpMetrics* metrics)
      : main_thread(main_context),
        budget(std::make_shared<BufferBudget>(buffered_bytes, buffered_bytes / share_per_client,
                                              metrics ? &metrics->buffer_held_bytes : nullptr,
                                              small_ask_reserve(buffered_bytes))),
        budget_wait(budget_wait),
        metrics(metrics),
        body_memory(std::make_shared<BodyMemory>(buffered_bytes / 8, budget, memory_let_go)) {}

  MainThread main_thread;
  // One per thread, by the index of its context: replies from other threads
  // to the connections of that thread.
  std::vector<std::unique_ptr<ReplyInbox>> inboxes;
  std::shared_ptr<BufferBudget> budget;
  // How long a body or a reply waits for its share before it is answered 503.
  std::chrono::steady_clock::duration budget_wait;
  HttpMetrics* metrics;  // none: replies are not counted
  // Set by any thread once it has let memory go (a reply written, a
  // connection gone), cleared by the main thread when it looks: after a
  // quiet while it hands freed memory back to the system.
  std::atomic<bool> memory_let_go{false};
  // Large bodies' memory, of which up to an eighth of the budget may stay
  // mapped between bodies; the main thread unmaps it when it trims.
  std::shared_ptr<BodyMemory> body_memory;
  LocalAnswer local_answer;  // none: every request goes to the main thread
  // The lines ("Name: value\r\n" each) a refusal of the layer's own carries,
  // made from what of the request's head could be read (for a head that did
  // not parse, its Origin fields alone); none: no lines. Any thread.
  std::function<std::string(const RequestHead&)> refusal_fields;
  // Called once per connection when it is gone, on its thread, with
  // the client key it was counted under (empty: not counted) and its id.
  std::function<void(const std::string& client, std::uint64_t id)> connection_closed;
  // Set by the main thread alone (HttpServer::drain); read by any.
  std::atomic<DrainStage> drain_stage{DrainStage::serving};
  // Requests answered 503 "server shutting down" at the drain's deadline.
  std::atomic<std::size_t> refused_at_deadline{0};
};

// A connection's socket and timers, bound to the executor type of the I/O
// context they belong to, so that no operation copies a type-erased executor.
// TCP or Unix stream sockets alike (a Unix one's peer is the reverse proxy).
using ConnectionSocket =
    boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, boost::asio::io_context::executor_type>;
using ConnectionTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                          boost::asio::wait_traits<std::chrono::steady_clock>,
                                                          boost::asio::io_context::executor_type>;

class Connection final : public std::enable_shared_from_this<Connection>, public RequestSource, public ReplyTaker {
 public:
  // `socket` must belong to an I/O context that one thread runs, so that the
  // connection's handlers never run concurrently.
  // `inbox` is the one of the socket's thread; `id` names it to the
  // acceptor.
  Connection(ConnectionSocket socket, std::shared_ptr<ConnectionHub> hub, std::string client,
             ReplyInbox& inbox, std::uint64_t id);
  ~Connection();

  void start();

  // From any thread: the main thread's answer to the current request, or its
  // wish to see the current request's body first.
  void post_response(Response response) override;
  void post_response_maker(ResponseMaker make, std::size_t reply_bytes) override;
  void post_body_request(BodyCap cap, BodyContinuation then) override;
  void post_share_request(std::size_t bytes, Resumption then, ShareStep where) override;

  // On the connection's thread, from its inbox.
  void take_reply(Response response) override { answer(std::move(response)); }
  void take_reply_maker(ResponseMaker make, std::size_t reply_bytes) override {
    make_reply(std::move(make), reply_bytes);
  }

  // From any thread, once the hub's drain stage says so; each runs on the
  // connection's thread. begin_drain: an idle connection closes now (counted
  // in `tally`), a busy one after its current reply. pass_drain_deadline: a
  // request still waiting for its body or for memory is answered 503
  // "server shutting down, try again", a head still arriving is dropped; a
  // request the main thread has goes on. cut: the socket closes, whatever is
  // under way.
  void begin_drain(std::shared_ptr<DrainTally> tally);
  void pass_drain_deadline();
  void cut();

  // From any thread (the acceptor's, at the connection cap): since when this
  // connection may give way to a new one, none while a request is under
  // way. A kept connection may from the moment it went idle; a fresh one
  // only a while after its accept, since its client's request is on its way.
  std::optional<std::chrono::steady_clock::time_point> evictable_since() const;
  // From any thread: closes the connection on its own thread if it is still
  // waiting, with nothing sent, for its next request; otherwise nothing.
  void close_if_idle();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // What the connection is doing, for the drain: waiting for a request,
  // reading its head (or, once the head is done, waiting for the main
  // thread), reading or waiting to read its body, skipping a body no
  // handler read, writing a reply, or lingering before the close.
  enum class Stage { idle, head, body, discard, reply, linger };

  // What the reply to the current request depends on.
  struct Exchange {
    unsigned version = 11;
    bool keep_alive = false;
    bool head_method = false;
    bool wants_continue = false;  // HTTP/1.1 "Expect: 100-continue"
    bool continue_sent = false;
    bool must_close = false;      // the body was cut or its transport failed
    std::string te;
  };

  // The connection's one deadline: when it passes, the socket closes and
  // whatever operation is pending ends with an error.
  void set_deadline(std::chrono::steady_clock::duration after);
  void clear_deadline();
  void arm_deadline_timer();
  void on_deadline_timer();

  void wait_for_request();
  void read_header();
  void parse_header();
  void on_header(boost::beast::error_code error);
  // Answers {"error": message} with the refusal's status and closes.
  void refuse(Refusal refusal, unsigned version);
  // A refusal of a request the request thread never saw, counted as "other",
  // with the hub's refusal fields for head_.
  void refuse_head(Refusal refusal, unsigned version);
  // The same, of a head that did not parse: its fields are what can be read
  // of the bytes that arrived.
  void refuse_unparsed_head(Refusal refusal);

  void read_body(BodyCap cap, BodyContinuation then);
  void reserve_share(std::size_t bytes, Resumption then, ShareStep where);
  // Leases `bytes` of the current request's client's part of the budget and
  // runs `then` with them on this connection's thread once they fit; when
  // they do not within the hub's budget wait, answers 503 instead.
  void wait_for_budget_share(std::size_t bytes, std::function<void(BufferLease)> then);
  void make_reply(ResponseMaker make, std::size_t reply_bytes);
  void answer_made(const ResponseMaker& make, BufferLease lease);
  void start_body_read(BufferLease lease);
  void on_budget_wait_over();
  // The current request cannot have the memory it needs: answered 503 in
  // place of its handler's reply.
  void answer_busy();
  // Whether the client has sent bytes the connection has not read yet.
  bool has_unread_bytes();
  // Leaves the current wait for a share of the budget.
  void give_up_budget_wait();
  // The drain's deadline passed before the body (or the memory) came.
  void answer_shutting_down();
  bool past_drain_deadline() const {
    return hub_->drain_stage.load(std::memory_order_relaxed) == DrainStage::past_deadline;
  }
  // After each reply: what the last request needed (its head, a read buffer
  // grown for a large head or a body) goes, so an idle connection holds
  // little.
  void let_go_of_request_memory();
  // The key the current request is charged to in the buffer budget.
  const std::string& budget_key() const { return head_.budget_client ? *head_.budget_client : client_; }
  void end_body_early();
  void read_body_part();
  void take_buffered_body_bytes();
  void on_body_bytes_read(boost::beast::error_code error, std::size_t bytes);
  void on_body_part(boost::beast::error_code error);
  void probe_past_cap();
  void cut_at_cap();
  void refuse_body();
  void finish_body();

  void answer(Response response);
  bool body_pending() const;
  void discard_unread_body();
  void on_discarded(boost::beast::error_code error);
  void write_reply();
  void start_file_reply(std::string_view tail);
  void continue_file_reply();
  void on_written(boost::beast::error_code error);
  void close_gracefully();
  void drain();

  ConnectionSocket socket_;
  const std::uint64_t id_;
  Stage stage_ = Stage::idle;
  // The drain's deadline cancelled the body's read: its end means 503.
  bool drain_cut_ = false;
  boost::beast::flat_buffer buffer_;  // at most http_limits::read_buffer_bytes
  std::shared_ptr<ConnectionHub> hub_;
  ReplyInbox* inbox_;
  std::string client_;  // the key the acceptor counts this connection under
  std::optional<boost::asio::ip::address> peer_;
  bool from_proxy_socket_ = false;  // a Unix socket: the peer is the proxy
  bool first_request_ = true;
  // evictable_since, as steady_clock ticks; 0 while a request is under way.
  // Written on the connection's thread, read by the acceptor's.
  std::atomic<std::chrono::steady_clock::rep> evictable_since_{0};
  // When the current request's first byte was seen.
  std::chrono::steady_clock::time_point request_started_;

  std::optional<Parser> parser_;
  // Of the head being read: whether the parser has taken a part of it, and
  // the Origin fields in that part (for a refusal of the head).
  bool head_begun_ = false;
  std::vector<std::string> head_origins_;
  Exchange exchange_;
  // The current request's head, lent to its Request until it is answered.
  RequestHead head_;

  // A body being read for the main thread, into memory as large as its share
  // of the budget (see body_memory.h).
  std::shared_ptr<char[]> body_bytes_;
  std::size_t body_capacity_ = 0;
  std::size_t body_received_ = 0;
  // Of them, read from the socket past the parser (see read_body_part).
  std::uint64_t body_bypassed_ = 0;
  bool body_cut_ = false;  // bytes past the cap were left unread
  bool body_transport_failed_ = false;  // the body's end never arrived
  bool body_utf8_left_to_handler_ = false;  // BodyCap::utf8_checked_by_handler
  BufferLease body_lease_;
  // The deadline of a wait for a share of the budget, and the wait's ticket.
  ConnectionTimer budget_wait_;
  bool waiting_for_budget_ = false;
  BufferBudget::Ticket budget_ticket_ = 0;
  std::uint64_t budget_waits_ = 0;  // tells a grant of an abandoned wait from the current one
  char probe_byte_ = 0;
  // Room for the bytes of a body no handler read, or of a lingering close.
  std::string scratch_;
  std::size_t skipped_ = 0;
  BodyContinuation waiting_then_;

  // The reply being written, and its share of the buffer budget.
  Response response_;
  BufferLease reply_lease_;
  // Taken for the reply before the main thread had its body (reserve_share).
  BufferLease reserved_lease_;
  std::string reply_head_;
  std::string chunk_line_;
  bool close_after_reply_ = false;
  // A reply whose body is a file: how far its head, file and tail have gone
  // out.
  std::size_t head_sent_ = 0;
  std::uint64_t file_sent_ = 0;
  std::string_view reply_tail_;
  std::size_t tail_sent_ = 0;

  // Most requests move the deadline later, which costs a store: the timer
  // wakes at the time it was armed for, finds the deadline moved and waits
  // again. Only a deadline earlier than the armed time re-arms it at once.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  ConnectionTimer deadline_timer_;
  bool deadline_timer_armed_ = false;
  std::chrono::steady_clock::time_point deadline_timer_at_{};
  std::uint64_t deadline_timer_generation_ = 0;  // tells a wait that was re-armed from the current one
};

}  // namespace strov

#endif  // STROV_HTTP_HTTP_CONNECTION_H_
