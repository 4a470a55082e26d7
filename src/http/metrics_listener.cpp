#include "http/metrics_listener.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http_limits.h"
#include "http/listening_socket.h"
#include "http/parse_error.h"
#include "metrics/exposition.h"

namespace strov {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A scraper needs one connection; a few more leave room for a person with
// curl. Past them new connections are closed at once.
constexpr std::size_t max_scrape_connections = 16;
// A scrape request has no business being large.
constexpr std::uint32_t request_bytes = 16 * 1024;
constexpr std::string_view scrape_path = "/metrics";

http::response<http::string_body> scrape_reply(const http::request<http::string_body>& request,
                                               const MetricsListener::Render& render) {
  http::response<http::string_body> reply;
  reply.version(request.version());
  reply.keep_alive(request.keep_alive());
  const std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != scrape_path) {
    reply.result(http::status::not_found);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    reply.result(http::status::method_not_allowed);
    reply.set(http::field::allow, "GET");
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = "method not allowed\n";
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
  std::size_t open = 0;
};

// One scrape connection: requests one at a time, each answered whole.
class MetricsListener::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(tcp::socket socket, std::shared_ptr<Shared> shared) : stream_(std::move(socket)), shared_(std::move(shared)) {
    ++shared_->open;
  }
  ~Exchange() { --shared_->open; }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(request_bytes);
    parser_->body_limit(request_bytes);
    stream_.expires_after(http_limits::idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_request(error); });
  }

 private:
  void on_request(beast::error_code error) {
    if (error) {
      if (!is_parse_error(error)) return;  // gone or out of time
      reply_ = {};
      reply_.result(http::status::bad_request);
      reply_.keep_alive(false);
      reply_.prepare_payload();
    } else {
      reply_ = scrape_reply(parser_->get(), shared_->render);
    }
    stream_.expires_after(http_limits::write_deadline);
    http::async_write(stream_, reply_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      if (!self->reply_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_request();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{request_bytes};
  std::shared_ptr<Shared> shared_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> reply_;
};

MetricsListener::MetricsListener(Render render)
    : acceptor_(context_), retry_timer_(context_), shared_(std::make_shared<Shared>(Shared{std::move(render)})) {}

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
    if (shared_->open < max_scrape_connections) {
      std::make_shared<Exchange>(std::move(socket), shared_)->read_request();
    }  // otherwise the socket closes here
    accept();
  });
}

}  // namespace strov
