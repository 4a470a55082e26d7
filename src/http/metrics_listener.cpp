#include "http/metrics_listener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/client_address.h"
#include "http/http_limits.h"
#include "http/listening_socket.h"
#include "http/parse_error.h"
#include "http/scrape_slots.h"
#include "metrics/exposition.h"

namespace strov {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A scraper needs one connection; a few more leave room for a person with
// curl. A new connection past them takes the slot of one that waits (see
// admit_scrape_connection) or is closed at once.
constexpr std::size_t max_scrape_connections = 16;
// One peer holds at most a quarter of the slots, so that locking the port
// takes several addresses, and even then an idle or slow one gives way.
constexpr std::size_t scrape_connections_per_peer = max_scrape_connections / 4;
// A scraper sends its request whole as soon as it connects or starts a
// scrape: from a fresh connection's accept, or from the first byte on a kept
// one, the request must be in by then.
constexpr auto request_deadline = std::chrono::seconds(5);
// A scrape reply is some kilobytes; a reader slower than this is not a scraper.
constexpr auto reply_deadline = std::chrono::seconds(10);
// A scrape request has no business being large.
constexpr std::uint32_t request_bytes = 16 * 1024;
constexpr std::string_view scrape_path = "/metrics";
constexpr std::string_view live_path = "/live";
constexpr std::string_view ready_path = "/ready";

// One line of JSON: a balancer's check reads the status, a person the line.
void set_json(http::response<http::string_body>& reply, http::status status, std::string body) {
  reply.result(status);
  reply.set(http::field::content_type, "application/json");
  reply.set(http::field::cache_control, "no-store");
  reply.body() = std::move(body) + "\n";
}

// The reason is one of start-up's own phrases; quotes and backslashes are
// escaped all the same so the line stays JSON whatever it says.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

http::response<http::string_body> scrape_reply(const http::request<http::string_body>& request,
                                               const MetricsListener::Render& render,
                                               const MetricsListener::Readiness& ready) {
  http::response<http::string_body> reply;
  reply.version(request.version());
  reply.keep_alive(request.keep_alive());
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != scrape_path && path != live_path && path != ready_path) {
    reply.result(http::status::not_found);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    reply.result(http::status::method_not_allowed);
    reply.set(http::field::allow, "GET");
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = "method not allowed\n";
  } else if (path == live_path) {
    set_json(reply, http::status::ok, R"({"live":true})");
  } else if (path == ready_path) {
    const std::optional<std::string> reason = ready ? ready() : std::nullopt;
    if (reason) {
      set_json(reply, http::status::service_unavailable, R"({"error":)" + json_string(*reason) + "}");
    } else {
      set_json(reply, http::status::ok, R"({"ready":true})");
    }
  } else {
    reply.result(http::status::ok);
    reply.set(http::field::content_type, exposition_content_type);
    reply.body() = render();
  }
  reply.prepare_payload();
  return reply;
}

}  // namespace

// Touched by the listener's thread alone.
struct MetricsListener::Shared {
  Render render;
  Readiness ready;
  std::vector<Exchange*> open;  // every connection that holds a slot
};

// One scrape connection: requests one at a time, each answered whole. It
// holds its slot from its construction until it ends or gives the slot up
// (drop), whichever comes first.
class MetricsListener::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket socket, std::string peer, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), peer_(std::move(peer)), shared_(std::move(shared)) {
    shared_->open.push_back(this);
  }
  ~Exchange() { release_slot(); }

  // The first request must be in within the request deadline of now.
  void start() {
    stream_.expires_after(request_deadline);
    wait_for_request();
  }

  // How the admission rule sees this connection now.
  ScrapeSlot slot() const {
    beast::error_code ignored;
    // Bytes already in the socket are a request on its way: not idle.
    const bool nothing_arrived = stream_.socket().available(ignored) == 0;
    return {.peer = peer_, .idle = idle_ && nothing_arrived, .since = since_};
  }

  // Gives the slot up at once and closes the connection; the handlers still
  // queued see it closed and end.
  void drop() {
    release_slot();
    stream_.close();
  }

 private:
  void enter(bool idle) {
    idle_ = idle;
    since_ = std::chrono::steady_clock::now();
  }

  void release_slot() {
    if (released_) return;
    released_ = true;
    std::erase(shared_->open, this);
  }

  // Idle until the first byte of the next request, unless one is buffered.
  void wait_for_request() {
    if (buffer_.size() > 0) {
      read_request();
      return;
    }
    enter(true);
    stream_.async_read_some(buffer_.prepare(request_bytes),
                            [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
                              if (error || self->released_) return;  // gone, out of time, or dropped
                              self->buffer_.commit(bytes);
                              self->read_request();
                            });
  }

  void read_request() {
    enter(false);
    if (!first_request_) stream_.expires_after(request_deadline);  // the first one's runs from the accept
    first_request_ = false;
    parser_.emplace();
    parser_->header_limit(request_bytes);
    parser_->body_limit(request_bytes);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_request(error); });
  }

  void on_request(beast::error_code error) {
    if (released_) return;
    if (error) {
      if (!is_parse_error(error)) return;  // gone or out of time
      reply_ = {};
      reply_.result(http::status::bad_request);
      reply_.keep_alive(false);
      reply_.prepare_payload();
    } else {
      reply_ = scrape_reply(parser_->get(), shared_->render, shared_->ready);
    }
    enter(false);
    stream_.expires_after(reply_deadline);
    http::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error || self->released_) return;
      if (!self->reply_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->stream_.expires_after(http_limits::idle_timeout);
      self->wait_for_request();
    });
  }

  beast::tcp_stream stream_;
  const std::string peer_;
  beast::flat_buffer buffer_{request_bytes};
  std::shared_ptr<Shared> shared_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> reply_;
  bool idle_ = true;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool first_request_ = true;
  bool released_ = false;
};

MetricsListener::MetricsListener(Render render, Readiness ready)
    : acceptor_(context_),
      retry_timer_(context_),
      shared_(std::make_shared<Shared>(Shared{.render = std::move(render), .ready = std::move(ready), .open = {}})) {}

MetricsListener::~MetricsListener() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> MetricsListener::listen(const std::vector<tcp::endpoint>& endpoints) {
  return listen_on_first(acceptor_, endpoints);
}

tcp::endpoint MetricsListener::local_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void MetricsListener::start() {
  accept();
  thread_ = std::thread([this] { context_.run(); });
}

void MetricsListener::accept() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (error) {
      // Out of descriptors, or a connection gone before it was taken: try
      // again shortly rather than spin.
      retry_timer_.expires_after(std::chrono::milliseconds(50));
      retry_timer_.async_wait([this](boost::system::error_code) { accept(); });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void MetricsListener::admit(tcp::socket socket) {
  boost::system::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;  // gone already
  std::string peer = client_key(remote.address());
  std::vector<ScrapeSlot> slots;
  slots.reserve(shared_->open.size());
  for (const Exchange* open : shared_->open) slots.push_back(open->slot());
  const ScrapeAdmission admission = admit_scrape_connection(
      slots, peer, {.slots = max_scrape_connections, .per_peer = scrape_connections_per_peer});
  if (!admission.admit) return;  // the socket closes here
  if (admission.evict) shared_->open[*admission.evict]->drop();
  std::make_shared<Exchange>(std::move(socket), std::move(peer), shared_)->start();
}

}  // namespace strov
