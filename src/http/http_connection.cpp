#include "http/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body_memory.h"
#include "http/http_date.h"
#include "http/http_limits.h"
#include "http/listening_socket.h"
#include "http/parse_error.h"
#include "http/raw_head.h"
#include "text/ascii_text.h"
#include "text/utf8.h"

namespace strov {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view continue_reply = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view empty_chunked_body = "0\r\n\r\n";
constexpr std::size_t idle_read_bytes = 4096;
// A head that did not come whole with its first bytes is read on this much
// at a time (a head is at most 16 KiB).
constexpr std::size_t header_read_bytes = 16 * 1024;
// A fresh connection's request follows its connect within a round trip; only
// a connection silent for longer may give way to a new one at the cap.
constexpr auto fresh_connection_grace = std::chrono::seconds(1);
constexpr std::size_t scratch_bytes = 16 * 1024;
// The parser reads a chunked body through the connection's buffer no more
// than the buffer's spare capacity at a time; the 4 KiB left by an idle read
// would cost a thousand reads (and as many wake-ups) per 4 MiB body. (A body
// of announced length is read past it, see read_body_part.)
constexpr std::size_t body_read_bytes = http_limits::read_buffer_bytes;

// The reply to a request whose memory could not be had in time, or at all.
Response busy_response() {
  Response response;
  response.status = 503;
  response.content_type = "application/json";
  response.extra_header = HeaderField{"Retry-After", "1"};
  response.body = R"({"error":"server busy, try again"})";
  return response;
}

// The reply, past a stop's deadline, to a request that cannot be finished.
Response shutting_down_response() {
  Response response;
  response.status = 503;
  response.content_type = "application/json";
  response.extra_header = HeaderField{"Retry-After", "1"};
  response.body = R"({"error":"server shutting down, try again"})";
  return response;
}

void note_memory_let_go(std::atomic<bool>& flag) {
  // Read first: the flag's line stays shared between threads until the
  // main thread clears it, about once a second.
  if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
}

// The parser refuses every version but 1.0 and 1.1 as malformed; a request
// line that is well formed apart from its version deserves 505 instead.
bool names_other_http_version(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || line.find(' ') == space) return false;
  std::string_view version = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

}  // namespace

SmallAskReserve small_ask_reserve(std::size_t buffered_bytes) {
  const std::size_t reserve = buffered_bytes / http_limits::budget_reserve_share;
  return SmallAskReserve{
      .bytes = reserve,
      .largest_ask = http_limits::small_ask_bytes,
      .per_client = std::max(reserve / http_limits::reserve_share_per_client, http_limits::small_ask_bytes)};
}

Connection::Connection(ConnectionSocket socket, std::shared_ptr<ConnectionHub> hub, std::string client,
                       ReplyInbox& inbox, std::uint64_t id)
    : socket_(std::move(socket)), id_(id), buffer_(http_limits::read_buffer_bytes), hub_(std::move(hub)),
      inbox_(&inbox), client_(std::move(client)), budget_wait_(socket_.get_executor()),
      deadline_timer_(socket_.get_executor()) {
  beast::error_code ignored;
  const auto remote = socket_.remote_endpoint(ignored);
  if (ignored) return;
  if (const std::optional<asio::ip::tcp::endpoint> peer = tcp_endpoint_of(remote)) {
    peer_ = peer->address();
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  } else {
    from_proxy_socket_ = remote.protocol().family() == AF_UNIX;
  }
}

Connection::~Connection() {
  note_memory_let_go(hub_->memory_let_go);
  if (hub_->connection_closed) hub_->connection_closed(client_, id_);
}

void Connection::start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); });
}

// Answers from the connection's own thread (the main thread serves
// connections too) go out at once; from any other they wait in its inbox.
void Connection::post_response(Response response) {
  if (inbox_->on_its_thread()) {
    answer(std::move(response));
    return;
  }
  inbox_->deliver(shared_from_this(), std::move(response));
}

void Connection::post_response_maker(ResponseMaker make, std::size_t reply_bytes) {
  if (inbox_->on_its_thread()) {
    make_reply(std::move(make), reply_bytes);
    return;
  }
  inbox_->deliver_maker(shared_from_this(), std::move(make), reply_bytes);
}

void Connection::make_reply(ResponseMaker make, std::size_t reply_bytes) {
  BufferLease lease;
  if (reply_bytes == 0 || (lease = hub_->budget->try_acquire(budget_key(), reply_bytes))) {
    answer_made(make, std::move(lease));
    return;
  }
  if (past_drain_deadline()) {
    answer_shutting_down();
    return;
  }
  wait_for_budget_share(reply_bytes, [self = shared_from_this(), make = std::move(make)](BufferLease lease) {
    self->answer_made(make, std::move(lease));
  });
}

// The reply keeps as much of its share as its body holds in memory.
void Connection::answer_made(const ResponseMaker& make, BufferLease lease) {
  Response response = make();
  count_reply(head_.meter, response.status);
  if (lease) lease->shrink_to(response.body_bytes().size());
  reply_lease_ = std::move(lease);
  answer(std::move(response));
}

void Connection::wait_for_budget_share(std::size_t bytes, std::function<void(BufferLease)> then) {
  waiting_for_budget_ = true;
  const std::uint64_t wait = ++budget_waits_;
  budget_wait_.expires_after(hub_->budget_wait);
  budget_wait_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) self->on_budget_wait_over();
  });
  auto granted = [self = shared_from_this(), wait, then = std::move(then)](BufferLease lease) {
    // Posted even when granted at once: the grant may run inside another
    // connection's handler, on any thread.
    asio::post(self->socket_.get_executor(), [self, wait, then, lease = std::move(lease)]() mutable {
      if (!self->waiting_for_budget_ || wait != self->budget_waits_) return;  // gave up: the lease goes back
      self->waiting_for_budget_ = false;
      self->budget_ticket_ = 0;
      self->budget_wait_.cancel();
      then(std::move(lease));
    });
  };
  budget_ticket_ = hub_->budget->acquire(budget_key(), bytes, std::move(granted));
}

// No room came within the wait: the request is answered busy, and its
// place in the budget's queue given up.
void Connection::on_budget_wait_over() {
  if (!waiting_for_budget_) return;
  waiting_for_budget_ = false;
  hub_->budget->cancel(std::exchange(budget_ticket_, 0));
  answer_busy();
}

bool Connection::has_unread_bytes() {
  beast::error_code error;
  return socket_.available(error) > 0 && !error;
}

void Connection::give_up_budget_wait() {
  waiting_for_budget_ = false;
  hub_->budget->cancel(std::exchange(budget_ticket_, 0));
  budget_wait_.cancel();
}

void Connection::answer_shutting_down() {
  count_reply(head_.meter, 503);
  hub_->refused_at_deadline.fetch_add(1, std::memory_order_relaxed);
  exchange_.must_close = true;
  waiting_then_ = nullptr;
  body_bytes_.reset();
  body_lease_.reset();
  answer(shutting_down_response());
}

void Connection::begin_drain(std::shared_ptr<DrainTally> tally) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), tally = std::move(tally)] {
    // A request that has arrived but that the read has not taken yet is
    // under way all the same.
    const bool idle = self->stage_ == Stage::idle && !self->has_unread_bytes();
    if (idle) {
      beast::error_code ignored;
      self->socket_.close(ignored);  // its read ends, and the connection with it
    }
    tally->count(!idle);
  });
}

void Connection::pass_drain_deadline() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    switch (self->stage_) {
      case Stage::idle:
        self->socket_.close(ignored);
        return;
      case Stage::head:
        if (self->waiting_for_budget_) {  // a reply made here waits for its share
          self->give_up_budget_wait();
          self->answer_shutting_down();
        } else if (!self->parser_ || !self->parser_->is_header_done()) {
          self->socket_.close(ignored);  // no request yet to answer
        }
        return;  // otherwise the main thread has it and answers it
      case Stage::body:
        if (self->waiting_for_budget_) {
          self->give_up_budget_wait();
          self->answer_shutting_down();
          return;
        }
        // The read under way ends as cancelled, and its handler answers.
        self->drain_cut_ = true;
        self->socket_.cancel(ignored);
        return;
      case Stage::discard:
        self->socket_.cancel(ignored);  // the reply goes out and the connection closes
        return;
      case Stage::reply:
      case Stage::linger:
        return;  // ends by itself, within its write or linger deadline
    }
  });
}

std::optional<std::chrono::steady_clock::time_point> Connection::evictable_since() const {
  const std::chrono::steady_clock::rep ticks = evictable_since_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void Connection::close_if_idle() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // Bytes already in the socket are a request on its way: not idle.
    if (self->stage_ != Stage::idle || self->has_unread_bytes()) return;
    beast::error_code ignored;
    self->socket_.close(ignored);  // its read ends, and the connection with it
  });
}

void Connection::cut() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->waiting_for_budget_) self->give_up_budget_wait();
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
}

// In place of the handler's reply, which never comes; a body stays unread,
// so the connection cannot carry another request.
void Connection::answer_busy() {
  count_reply(head_.meter, 503);
  if (body_pending()) exchange_.must_close = true;
  waiting_then_ = nullptr;
  body_bytes_.reset();
  body_lease_.reset();
  answer(busy_response());
}

void Connection::post_body_request(BodyCap cap, BodyContinuation then) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), cap, then = std::move(then)]() mutable {
    self->read_body(cap, std::move(then));
  });
}

void Connection::post_share_request(std::size_t bytes, Resumption then, ShareStep where) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), bytes, then = std::move(then), where]() mutable {
    self->reserve_share(bytes, std::move(then), where);
  });
}

// The main thread (or this one) has the request back once the share is held.
void Connection::reserve_share(std::size_t bytes, Resumption then, ShareStep where) {
  reserved_lease_.reset();
  auto go_on = [self = shared_from_this(), then = std::move(then), where](BufferLease lease) mutable {
    self->reserved_lease_ = std::move(lease);
    if (where == ShareStep::on_connection_thread) {
      then(Request(self, &self->head_));
      return;
    }
    self->hub_->main_thread.deliver(HttpEvent{Request(self, &self->head_), std::move(then)});
  };
  if (BufferLease lease = hub_->budget->try_acquire(budget_key(), bytes)) {
    go_on(std::move(lease));
    return;
  }
  if (past_drain_deadline()) {
    answer_shutting_down();
    return;
  }
  wait_for_budget_share(bytes, std::move(go_on));
}

void Connection::set_deadline(std::chrono::steady_clock::duration after) {
  deadline_ = std::chrono::steady_clock::now() + after;
  if (deadline_timer_armed_ && deadline_timer_at_ <= deadline_) return;  // it wakes in time to look
  arm_deadline_timer();
}

void Connection::clear_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void Connection::arm_deadline_timer() {
  deadline_timer_armed_ = true;
  deadline_timer_at_ = deadline_;
  const std::uint64_t generation = ++deadline_timer_generation_;
  deadline_timer_.expires_at(deadline_);  // a wait already pending ends as cancelled
  // A waiting timer must not keep a connection whose client is gone.
  deadline_timer_.async_wait([weak = weak_from_this(), generation](beast::error_code) {
    std::shared_ptr<Connection> self = weak.lock();
    if (!self || generation != self->deadline_timer_generation_) return;
    self->on_deadline_timer();
  });
}

void Connection::on_deadline_timer() {
  deadline_timer_armed_ = false;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
  if (std::chrono::steady_clock::now() < deadline_) {
    arm_deadline_timer();
    return;
  }
  beast::error_code ignored;
  socket_.close(ignored);
}

// Between requests: a persistent connection may stay silent for the idle
// timeout; once a request has begun, its header block has its own deadline.
void Connection::wait_for_request() {
  parser_.reset();
  exchange_ = Exchange{};
  if (buffer_.size() > 0) {  // a pipelined request is already here
    read_header();
    return;
  }
  if (hub_->drain_stage.load(std::memory_order_relaxed) != DrainStage::serving && !has_unread_bytes()) {
    beast::error_code ignored;
    socket_.close(ignored);  // stopping: only requests already sent are answered
    return;
  }
  stage_ = Stage::idle;
  set_deadline(first_request_ ? http_limits::header_deadline : http_limits::idle_timeout);
  const auto evictable_from =
      std::chrono::steady_clock::now() + (first_request_ ? fresh_connection_grace : std::chrono::seconds(0));
  evictable_since_.store(evictable_from.time_since_epoch().count(), std::memory_order_relaxed);
  socket_.async_read_some(buffer_.prepare(idle_read_bytes),
                          [self = shared_from_this()](beast::error_code error, std::size_t n) {
                            if (error) return;  // closed, reset or idle too long: let it go
                            self->buffer_.commit(n);
                            self->read_header();
                          });
}

void Connection::read_header() {
  stage_ = Stage::head;
  evictable_since_.store(0, std::memory_order_relaxed);
  first_request_ = false;
  request_started_ = std::chrono::steady_clock::now();
  // A refusal of this head must not carry the last request's reply lines.
  head_.reply_fields.clear();
  parser_.emplace();
  body_bypassed_ = 0;  // a body left unread must not count the last one's bytes
  parser_->header_limit(static_cast<std::uint32_t>(http_limits::header_block_bytes));
  parser_->body_limit(boost::none);  // the body is cut by the reader, not refused by the parser
  head_begun_ = false;
  head_origins_.clear();
  set_deadline(http_limits::header_deadline);
  parse_header();
}

// The whole head is usually here already, in the bytes just read or
// pipelined behind the last request: parsed at once, without another turn
// of the loop. The parser takes a head only once all of it is here.
void Connection::parse_header() {
  if (buffer_.size() > 0) {
    beast::error_code error;
    const std::size_t used = parser_->put(buffer_.data(), error);
    if (error != http::error::need_more) {
      // A head that does not parse stays whole in the buffer, for the
      // refusal to read what it can of it.
      if (!error) buffer_.consume(used);
      on_header(error);
      return;
    }
    // The parser takes a head's fields as they come: a refusal of the head
    // later still needs to know whether one named its Origin.
    const std::string_view taken(static_cast<const char*>(buffer_.data().data()), used);
    for (std::string_view origin : origin_fields_in(taken, !head_begun_)) head_origins_.emplace_back(origin);
    if (used > 0) head_begun_ = true;
    buffer_.consume(used);
  }
  const std::size_t room = http_limits::read_buffer_bytes - std::min(buffer_.size(), http_limits::read_buffer_bytes);
  if (room == 0) {
    on_header(http::error::header_limit);
    return;
  }
  socket_.async_read_some(buffer_.prepare(std::min(room, header_read_bytes)),
                          [self = shared_from_this()](beast::error_code error, std::size_t n) {
                            if (error) {
                              self->on_header(error);  // gone, or out of time
                              return;
                            }
                            self->buffer_.commit(n);
                            self->parse_header();
                          });
}

void Connection::on_header(beast::error_code error) {
  if (error) {
    if (error == http::error::bad_version &&
        names_other_http_version({static_cast<const char*>(buffer_.data().data()), buffer_.size()})) {
      refuse_unparsed_head(refusals::unsupported_version);
    } else if (error == http::error::header_limit) {
      refuse_unparsed_head(refusals::head_too_large);
    } else if (is_parse_error(error)) {
      refuse_unparsed_head(refusals::malformed_request);
    }
    return;  // otherwise the client went away or ran out of time
  }
  clear_deadline();  // the main thread's time is not the client's fault
  auto& message = parser_->get();
  unsigned version = message.version();
  if (message.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) {
    head_.header = std::move(message.base());
    refuse_head(refusals::unknown_body_length, version);
    return;
  }
  bool wants_continue = false;
  for (const auto& field : message.base()) {
    if (field.name() != http::field::expect) continue;
    if (!iequals_ascii(trim_ows(field.value()), "100-continue")) {
      head_.header = std::move(message.base());
      refuse_head(refusals::unsupported_expectation, version);
      return;
    }
    wants_continue = version == 11;  // an HTTP/1.0 expectation is ignored
  }
  exchange_.version = version;
  exchange_.keep_alive = parser_->keep_alive();
  exchange_.head_method = message.method() == http::verb::head;
  exchange_.wants_continue = wants_continue;
  exchange_.te = std::string(message[http::field::te]);
  head_.header = std::move(message.base());
  head_.peer = peer_;
  head_.from_proxy_socket = from_proxy_socket_;
  head_.meter = RequestMeter{hub_->metrics, request_started_};
  Request request(shared_from_this(), &head_);
  if (hub_->local_answer) {
    hub_->local_answer(request);
    if (request.empty()) return;  // answered on this thread
  }
  hub_->main_thread.deliver(HttpEvent{std::move(request), nullptr});
}

void Connection::refuse_head(Refusal refusal, unsigned version) {
  count_reply(RequestMeter{hub_->metrics, request_started_}, refusal.status);
  if (hub_->refusal_fields) head_.reply_fields = hub_->refusal_fields(head_);
  refuse(refusal, version);
}

void Connection::refuse_unparsed_head(Refusal refusal) {
  // The parser leaves a head it could not take in the buffer, whole or up
  // to the limit.
  head_.header = {};
  for (const std::string& origin : head_origins_) head_.header.insert(http::field::origin, origin);
  const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  for (std::string_view origin : origin_fields_in(bytes, !head_begun_)) {
    head_.header.insert(http::field::origin, origin);
  }
  refuse_head(refusal, 11);
}

void Connection::refuse(Refusal refusal, unsigned version) {
  exchange_.version = version;
  exchange_.keep_alive = false;
  response_ = Response{};
  response_.status = refusal.status;
  response_.content_type = "application/json";
  // The messages are plain ASCII with nothing to escape.
  response_.body = R"({"error":")" + std::string(refusal.message) + R"("})";
  close_after_reply_ = true;
  write_reply();
}

bool Connection::body_pending() const {
  if (!parser_ || parser_->is_done()) return false;
  // The parser still counts the bytes read past it as to come.
  const boost::optional<std::uint64_t> remaining = parser_->content_length_remaining();
  return !remaining || *remaining > body_bypassed_;
}

void Connection::read_body(BodyCap cap, BodyContinuation then) {
  stage_ = Stage::body;
  waiting_then_ = std::move(then);
  body_bytes_.reset();
  body_capacity_ = 0;
  body_received_ = 0;
  body_bypassed_ = 0;
  body_cut_ = false;
  body_transport_failed_ = false;
  body_utf8_left_to_handler_ = cap.utf8_checked_by_handler;
  if (!body_pending()) {
    finish_body();
    return;
  }
  const boost::optional<std::uint64_t> announced = parser_->content_length_remaining();
  if (cap.refuse_longer && announced && *announced > cap.bytes) {
    body_cut_ = true;  // left unread: skipped after the reply when that is cheap
    finish_body();
    return;
  }
  if (past_drain_deadline()) {  // a body not begun by then would have no time left
    answer_shutting_down();
    return;
  }
  // The share is taken before the first byte, so that a read once started
  // never waits for memory that other half-read bodies hold.
  const std::size_t share = std::min<std::uint64_t>(announced.value_or(cap.bytes), cap.bytes);
  if (BufferLease lease = hub_->budget->try_acquire(budget_key(), share)) {
    start_body_read(std::move(lease));
    return;
  }
  wait_for_budget_share(share, [self = shared_from_this()](BufferLease lease) {
    self->start_body_read(std::move(lease));
  });
}

// The body's end will never arrive: what came is handed over, marked as
// such, and the connection cannot go on.
void Connection::end_body_early() {
  exchange_.must_close = true;
  body_transport_failed_ = true;
  finish_body();
}

void Connection::start_body_read(BufferLease lease) {
  body_capacity_ = lease->bytes();
  try {
    body_bytes_ = hub_->body_memory->allocate(body_capacity_);
  } catch (const std::bad_alloc&) {
    answer_busy();  // the share goes back with `lease`
    return;
  }
  // A share of the reserve is for a small body that a real client sends
  // quickly; holding it long would take it from everyone else.
  set_deadline(lease->from_reserve() ? http_limits::reserved_body_deadline : http_limits::body_deadline);
  body_lease_ = std::move(lease);
  if (exchange_.wants_continue && !exchange_.continue_sent) {
    exchange_.continue_sent = true;
    asio::async_write(socket_, asio::buffer(continue_reply),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error && self->drain_cut_) {
                          self->answer_shutting_down();
                          return;
                        }
                        if (error) {
                          self->end_body_early();
                          return;
                        }
                        self->read_body_part();
                      });
    return;
  }
  read_body_part();
}

// Reads straight into the body's buffer. The buffer fills up before the body
// ends only when the body runs past the cap.
void Connection::read_body_part() {
  if (drain_cut_) {
    answer_shutting_down();
    return;
  }
  if (body_received_ == body_capacity_) {
    // A chunked body may end right at the cap; only a byte past it tells.
    if (!parser_->content_length_remaining()) {
      probe_past_cap();
      return;
    }
    cut_at_cap();
    return;
  }
  auto& part = parser_->get().body();
  part.data = body_bytes_.get() + body_received_;
  part.size = body_capacity_ - body_received_;
  if (const boost::optional<std::uint64_t> remaining = parser_->content_length_remaining()) {
    if (buffer_.size() > 0) {
      take_buffered_body_bytes();
      return;
    }
    // A body of announced length, none of it in the connection's buffer:
    // read from the socket straight into the body's memory, past the
    // parser, which has nothing left to tell about it.
    const std::size_t wanted = std::min<std::uint64_t>(part.size, *remaining - body_bypassed_);
    socket_.async_read_some(asio::buffer(part.data, wanted),
                            [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                              self->on_body_bytes_read(error, bytes);
                            });
    return;
  }
  if (buffer_.capacity() < body_read_bytes) buffer_.reserve(body_read_bytes);
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_body_part(error); });
}

// What of a body of announced length came with the head goes through the
// parser, here and now; the rest is read past it.
void Connection::take_buffered_body_bytes() {
  beast::error_code error;
  const std::size_t used = parser_->put(buffer_.data(), error);
  buffer_.consume(used);
  if (error == http::error::need_more) error = {};
  on_body_part(error);
}

void Connection::on_body_bytes_read(beast::error_code error, std::size_t bytes) {
  body_received_ += bytes;
  body_bypassed_ += bytes;
  if (error && drain_cut_) {
    answer_shutting_down();
    return;
  }
  if (error) {  // the end of the stream, too, before the announced end
    end_body_early();
    return;
  }
  if (!body_pending()) {
    finish_body();
    return;
  }
  read_body_part();
}

void Connection::on_body_part(beast::error_code error) {
  body_received_ = body_capacity_ - parser_->get().body().size;
  if (error == http::error::need_buffer) error = {};
  if (is_parse_error(error)) {
    refuse_body();
    return;
  }
  if (error && drain_cut_) {
    answer_shutting_down();
    return;
  }
  if (error) {
    end_body_early();
    return;
  }
  if (parser_->is_done()) {
    finish_body();
    return;
  }
  read_body_part();
}

void Connection::probe_past_cap() {
  auto& part = parser_->get().body();
  part.data = &probe_byte_;
  part.size = 1;
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    const bool byte_arrived = self->parser_->get().body().size == 0;
    if (error == http::error::need_buffer) error = {};
    if (is_parse_error(error)) {
      self->refuse_body();
    } else if (error && self->drain_cut_) {
      self->answer_shutting_down();
    } else if (byte_arrived || !self->parser_->is_done()) {
      // Without the byte, the client stopped before the last chunk.
      if (error && !byte_arrived) self->body_transport_failed_ = true;
      self->cut_at_cap();
    } else {
      self->finish_body();  // the body ended exactly at the cap
    }
  });
}

// The rest of the body is beyond the cap and is not read.
void Connection::cut_at_cap() {
  exchange_.must_close = true;
  body_cut_ = true;
  finish_body();
}

// Malformed framing inside the body: answered here like a malformed head,
// and the handler that asked for the body never sees it.
void Connection::refuse_body() {
  count_reply(head_.meter, 400);  // in place of the handler's reply, which never comes
  body_bytes_.reset();
  body_lease_.reset();
  waiting_then_ = nullptr;
  refuse(refusals::malformed_body, exchange_.version);
}

void Connection::finish_body() {
  stage_ = Stage::head;  // the main thread has the request again
  clear_deadline();
  buffer_.shrink_to_fit();  // an idle connection goes back to holding little
  BodyText body;
  body.size = body_received_;
  body.bytes = std::move(body_bytes_);
  body.cut_at_limit = body_cut_;
  body.transport_failed = body_transport_failed_;
  body.lease = std::move(body_lease_);
  if (!body_utf8_left_to_handler_ && !is_valid_utf8(body.text())) body.size = 0;
  // A chunked body's share was the whole cap; what it holds is what came.
  if (body.lease) body.lease->shrink_to(body_received_);
  Resumption resume = [then = std::exchange(waiting_then_, nullptr), body = std::move(body)](Request request) mutable {
    then(std::move(request), std::move(body));
  };
  hub_->main_thread.deliver(HttpEvent{Request(shared_from_this(), &head_), std::move(resume)});
}

void Connection::answer(Response response) {
  response_ = std::move(response);
  if (reserved_lease_) {
    reserved_lease_->shrink_to(response_.body_bytes().size());
    if (!reply_lease_) reply_lease_ = std::move(reserved_lease_);
    reserved_lease_.reset();
  }
  close_after_reply_ = !exchange_.keep_alive || exchange_.must_close;
  if (close_after_reply_ || !body_pending()) {
    write_reply();
    return;
  }
  // A body no handler read. Skip it if that is cheap, so the connection can
  // carry the next request; a client waiting for 100 Continue never sends it.
  // Part of a body read past the parser (read_body_part) leaves it counting
  // those bytes as still to come: it cannot skip the rest, so the
  // connection closes after the reply.
  auto remaining = parser_->content_length_remaining();
  if ((exchange_.wants_continue && !exchange_.continue_sent) || body_bypassed_ > 0 ||
      (remaining && *remaining > http_limits::unread_body_discard_bytes)) {
    close_after_reply_ = true;
    write_reply();
    return;
  }
  stage_ = Stage::discard;
  skipped_ = 0;
  scratch_.resize(scratch_bytes);
  set_deadline(http_limits::unread_body_discard_deadline);
  discard_unread_body();
}

void Connection::discard_unread_body() {
  auto& part = parser_->get().body();
  part.data = scratch_.data();
  part.size = scratch_.size();
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_discarded(error); });
}

void Connection::on_discarded(beast::error_code error) {
  skipped_ += scratch_.size() - parser_->get().body().size;
  if (error == http::error::need_buffer) error = {};
  if (!error && !parser_->is_done() && skipped_ <= http_limits::unread_body_discard_bytes) {
    discard_unread_body();
    return;
  }
  scratch_ = std::string();
  if (is_parse_error(error)) {
    refuse(refusals::malformed_body, exchange_.version);  // the handler's reply was to a request that is not one
    return;
  }
  close_after_reply_ = error || !parser_->is_done();
  write_reply();
}

void Connection::write_reply() {
  stage_ = Stage::reply;
  // Stopping: the client learns from this reply that it must reconnect.
  if (hub_->drain_stage.load(std::memory_order_relaxed) != DrainStage::serving) close_after_reply_ = true;
  const std::size_t body_size = response_.body_size();
  Framing framing = choose_framing(exchange_.version, body_size, exchange_.te);
  // Each version's default goes unsaid: HTTP/1.1 persists, HTTP/1.0 closes.
  ConnectionHeader connection = ConnectionHeader::none;
  if (exchange_.version == 11 && close_after_reply_) connection = ConnectionHeader::close;
  if (exchange_.version == 10 && !close_after_reply_) connection = ConnectionHeader::keep_alive;
  format_response_head_into(reply_head_, response_, exchange_.version, framing, connection, current_http_date(),
                            head_.reply_fields);
  set_deadline(http_limits::write_deadline);
  if (response_.file && body_size > 0 && !exchange_.head_method && !has_no_content(response_.status)) {
    if (framing == Framing::chunked) reply_head_ += chunk_size_line(body_size);
    start_file_reply(framing == Framing::chunked ? last_chunk : std::string_view());
    return;
  }

  // Head and body go out in one gathered write; unused slots stay empty.
  std::array<asio::const_buffer, 4> buffers{asio::buffer(reply_head_)};
  if (!exchange_.head_method && !has_no_content(response_.status)) {
    const std::string_view body = response_.body_bytes();
    if (framing == Framing::content_length) {
      buffers[1] = asio::buffer(body);
    } else if (body.empty()) {
      buffers[1] = asio::buffer(empty_chunked_body);
    } else {
      chunk_line_ = chunk_size_line(body.size());
      buffers[1] = asio::buffer(chunk_line_);
      buffers[2] = asio::buffer(body);
      buffers[3] = asio::buffer(last_chunk);
    }
  }
  asio::async_write(socket_, buffers,
                    [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_written(error); });
}

// The head goes out, then the file straight from the page cache, then the
// tail, corked so that they leave in full segments. Each part is sent as far
// as the socket takes it; when it takes no more, the connection waits until
// it can write again.
void Connection::start_file_reply(std::string_view tail) {
  head_sent_ = 0;
  file_sent_ = 0;
  reply_tail_ = tail;
  tail_sent_ = 0;
  if (!socket_.native_non_blocking()) {  // asio's own record: no system call to ask
    beast::error_code error;
    socket_.native_non_blocking(true, error);
    if (error) {
      on_written(error);
      return;
    }
  }
  const int cork = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  continue_file_reply();
}

void Connection::continue_file_reply() {
  const int socket = socket_.native_handle();
  constexpr int send_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
  const OpenFile& file = *response_.file;
  for (;;) {
    ssize_t sent;
    if (head_sent_ < reply_head_.size()) {
      sent = ::send(socket, reply_head_.data() + head_sent_, reply_head_.size() - head_sent_, send_flags);
      if (sent > 0) head_sent_ += static_cast<std::size_t>(sent);
    } else if (file_sent_ < file.size()) {
      off_t offset = static_cast<off_t>(file_sent_);
      sent = ::sendfile(socket, file.fd(), &offset, static_cast<std::size_t>(file.size() - file_sent_));
      if (sent == 0) {
        // The file is shorter than when it was opened: the promised length
        // can never be met, so the connection ends here.
        on_written(make_error_code(boost::system::errc::io_error));
        return;
      }
      if (sent > 0) file_sent_ += static_cast<std::uint64_t>(sent);
    } else if (tail_sent_ < reply_tail_.size()) {
      sent = ::send(socket, reply_tail_.data() + tail_sent_, reply_tail_.size() - tail_sent_, send_flags);
      if (sent > 0) tail_sent_ += static_cast<std::size_t>(sent);
    } else {
      const int uncork = 0;
      ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
      on_written({});
      return;
    }
    if (sent >= 0 || errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      on_written(beast::error_code(errno, boost::system::system_category()));
      return;
    }
    socket_.async_wait(ConnectionSocket::wait_write,
                                [self = shared_from_this()](beast::error_code error) {
                                  if (error) {
                                    self->on_written(error);
                                    return;
                                  }
                                  self->continue_file_reply();
                                });
    return;
  }
}

void Connection::on_written(beast::error_code error) {
  response_ = Response{};
  reply_lease_.reset();
  if (error) return;  // the client is gone; dropping the connection is all there is to do
  if (close_after_reply_) {
    close_gracefully();
    return;
  }
  let_go_of_request_memory();
  wait_for_request();
}

void Connection::let_go_of_request_memory() {
  head_ = RequestHead{};
  // Pipelined bytes keep the buffer; the read that empties it comes back here.
  if (buffer_.size() == 0 && buffer_.capacity() > idle_read_bytes) buffer_.shrink_to_fit();
  note_memory_let_go(hub_->memory_let_go);
}

// Closing with unread input would make the kernel reset the connection and
// could destroy the reply before the client reads it; so stop sending, then
// read and drop what is still coming for a short while.
void Connection::close_gracefully() {
  stage_ = Stage::linger;
  beast::error_code ignored;
  socket_.shutdown(ConnectionSocket::shutdown_send, ignored);
  skipped_ = 0;
  scratch_.resize(scratch_bytes);
  set_deadline(http_limits::linger_deadline);
  drain();
}

void Connection::drain() {
  socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, std::size_t n) {
    self->skipped_ += n;
    if (error || self->skipped_ > http_limits::linger_drain_bytes) return;
    self->drain();
  });
}

}  // namespace strov
