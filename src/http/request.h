// A request on its way through the main loop. The thread of its connection
// parses it and hands it to the main thread; the main thread answers it, or
// first asks for its body, and either way hands it back. A connection's I/O
// never blocks, whichever thread runs it, so a slow client can only delay
// itself.

#ifndef STROV_HTTP_REQUEST_H_
#define STROV_HTTP_REQUEST_H_

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/buffer_budget.h"
#include "http/http_limits.h"
#include "http/http_response.h"
#include "metrics/server_metrics.h"

namespace strov {

// Where and under which route a request's reply is counted: the HTTP layer
// starts the clock at the request's first byte, the request thread names the
// route, and the reply is counted when it is handed to the connection.
struct RequestMeter {
  HttpMetrics* metrics = nullptr;  // none: not counted
  std::chrono::steady_clock::time_point started{};
  std::size_t route = other_route;  // an index of route_labels
};

// Counts one reply with `status` under the meter's route, timed from its start.
void count_reply(const RequestMeter& meter, unsigned status);

// What the HTTP layer parsed: method, target, version and the header fields in
// the order they arrived (names compare without regard to ASCII case).
struct RequestHead {
  boost::beast::http::request_header<> header;
  std::optional<boost::asio::ip::address> peer;  // none when the layer could not tell
  // Read from the proxy's Unix socket, where every peer is the proxy: its
  // X-Forwarded-For is believed. `peer` is then none.
  bool from_proxy_socket = false;
  RequestMeter meter = {};
  // The client whose part of the buffer budget the request's body and reply
  // draw on, when the request thread names it (Request::charge_to): behind a
  // trusted proxy, the client it forwards for. None: the key the connection
  // is counted under (empty for a trusted proxy, which is then held to the
  // whole budget only).
  std::optional<std::string> budget_client;
  // Header lines ("Name: value\r\n" each) that whatever reply the request
  // gets carries after its own headers, the HTTP layer's refusals of it
  // included. Set through Request::add_reply_fields; a new request on the
  // connection starts with none.
  std::string reply_fields;
};

class Request;

// What `read_body_text` hands over: at most the first 4 MiB of the body as
// text (empty when those bytes are not valid UTF-8, unless the handler
// checks that itself: BodyCap::utf8_checked_by_handler), whether the body ran on
// past them, so that a value the cut may have shortened can be refused, and
// whether the body ended early because the connection failed or the client
// stopped sending, so that what arrived is not taken for what was sent.
struct BodyText {
  // The bytes stay in the buffer they were read into, shared by copies.
  std::shared_ptr<const char[]> bytes;
  std::size_t size = 0;
  bool cut_at_limit = false;
  bool transport_failed = false;
  // The text's share of the buffer budget, given back when the last copy of
  // the body is gone.
  BufferLease lease;

  std::string_view text() const { return {bytes.get(), size}; }
};

// How much of a body its handler can use. The handler gets at most `bytes`
// of it; the rest is not read.
struct BodyCap {
  std::size_t bytes = http_limits::body_bytes;
  // A body announced longer than `bytes` is not read at all and takes no
  // share of the buffer budget: the handler gets it empty, cut_at_limit set.
  // (A chunked one is read up to `bytes`, as ever.)
  bool refuse_longer = false;
  // The handler reads the text through a check that refuses any byte that
  // is not UTF-8 itself (a JSON check does, in the same pass as its
  // grammar): the text is handed over as it came, with no pass of its own
  // over it here.
  bool utf8_checked_by_handler = false;
};

// Runs on the main thread with the request and its body.
using BodyContinuation = std::function<void(Request request, BodyText body)>;

// Runs on the main thread with a request that was set aside: the next step of
// its handler.
using Resumption = std::function<void(Request request)>;

// Where the step after a share of the buffer budget runs: on the main
// thread, or on the thread of the request's connection (for a step that
// needs none of the main thread's state, such as sending a query).
enum class ShareStep { on_main_thread, on_connection_thread };

// Makes a reply on the connection's thread. It must touch none of the main thread's
// state: it gets copies of what it needs.
using ResponseMaker = std::function<Response()>;

// Runs on the thread that read a request, before it is handed on: answers
// the request there when it can (taking it, which leaves `request` empty),
// or leaves it to go on to the main thread. It must only read what other
// threads may change, through its own shares of it.
using LocalAnswer = std::function<void(Request& request)>;

// Where a request came from and where its answer goes back: the connection
// that read it, which also keeps the request's head. Requests hold it through
// this interface, so this header needs nothing of the connection.
class RequestSource {
 public:
  // Each may be called from any thread, once per request.
  virtual void post_response(Response response) = 0;
  // The reply is counted under the request's meter once made, when its
  // status is known.
  virtual void post_response_maker(ResponseMaker make, std::size_t reply_bytes) = 0;
  virtual void post_body_request(BodyCap cap, BodyContinuation then) = 0;
  virtual void post_share_request(std::size_t bytes, Resumption then, ShareStep where) = 0;

 protected:
  ~RequestSource() = default;
};

// Move-only. Consumed by exactly one reply; a request dropped unanswered is
// answered 500 with an empty body, so its client is never left waiting. An
// empty request (made by the default constructor, or moved from) answers
// nothing and must not be replied to.
//
// The head stays where it was parsed, in the connection, which leaves it
// alone until the request is answered: it crosses no thread and is freed
// where it was allocated.
class Request {
 public:
  Request() = default;
  // `head` belongs to `source` and stays unchanged until the request is
  // answered.
  Request(std::shared_ptr<RequestSource> source, RequestHead* head) : source_(std::move(source)), head_(head) {}
  Request(Request&& other) noexcept
      : source_(std::move(other.source_)), head_(std::exchange(other.head_, nullptr)) {}
  Request& operator=(Request&& other) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  // True once answered or handed on (and for a request made empty).
  bool empty() const { return source_ == nullptr; }
  const RequestHead& head() const { return *head_; }
  // The route its reply is counted under (an index of route_labels).
  void count_under(std::size_t route) { head_->meter.route = route; }
  // The client key its body and reply are charged to in the buffer budget.
  void charge_to(std::string client) { head_->budget_client = std::move(client); }
  // Appends `lines` (each "Name: value\r\n", a valid field) to the header
  // lines its reply carries. Only before the request is answered.
  void add_reply_fields(std::string_view lines) { head_->reply_fields.append(lines); }

 private:
  friend void respond(Request request, Response response);
  friend void respond_with(Request request, ResponseMaker make, std::size_t reply_bytes);
  friend void read_body_text(Request request, BodyContinuation then, BodyCap cap);
  friend void reserve_reply_share(Request request, std::size_t bytes, Resumption then, ShareStep where);

  void release_unanswered();

  std::shared_ptr<RequestSource> source_;  // null once handed back
  RequestHead* head_ = nullptr;
};

// Hands the reply to the request's connection, which writes it. A failure to
// write is the connection's own business and is dropped.
void respond(Request request, Response response);

// Like respond, with the reply made by `make` on the request's connection's
// thread: for work that needs none of the main thread's state, such as
// reading a file, so that it is spread over the threads with the
// connections. The reply still goes out in the connection's request order.
// With `reply_bytes`, the most its body will hold in memory, the reply first
// waits for that share of the buffer budget (past the deadline it is answered
// 503 "server busy, try again" instead); once made, it keeps the part its
// body holds until it is written.
void respond_with(Request request, ResponseMaker make, std::size_t reply_bytes = 0);

// Takes `bytes` of the buffer budget for the reply before its body exists,
// for a body that the main thread must fetch from elsewhere (a query), so
// that a crowd of large replies waits for memory before taking it. The
// request waits on its connection's thread for the share, as respond_with's
// reply does (past the deadline it is answered 503 "server busy, try again"
// and `then` never runs); once granted, `then` runs on the main thread (or,
// as `where` says, on the connection's own) with the request. The share
// stays with the connection: the reply the request gets keeps as much of it
// as its body holds until written, and gives back the rest. Taking a share
// again for the same request replaces the first.
void reserve_reply_share(Request request, std::size_t bytes, Resumption then,
                         ShareStep where = ShareStep::on_main_thread);

// Asks for the request's body: the interim 100 Continue goes out now to a
// client that waits for it, and never for a request whose handler does not
// ask. `then` runs on the main thread once the body has arrived, with at most
// the first 4 MiB of it as text; the text is empty when those bytes are not
// valid UTF-8. When the transport fails part-way, what had arrived is handed
// over, marked as such. A
// body whose framing is malformed (a bad chunk, or a chunk-size line or
// trailer block too large for the read buffer) never reaches `then`: the
// HTTP layer answers 400 and closes the connection. Nor does a body that
// waited for its share of the buffer budget past the deadline, or whose
// memory could not be had: the HTTP layer answers 503 "server busy, try
// again" (Retry-After: 1). `cap` bounds what is read (see BodyCap).
void read_body_text(Request request, BodyContinuation then, BodyCap cap = {});

}  // namespace strov

#endif  // STROV_HTTP_REQUEST_H_
