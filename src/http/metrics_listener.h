// The scrape listener: a second, small HTTP/1.1 server on an address of its
// own and one thread of its own. It answers GET /metrics with the text
// `render` makes at that moment; GET /live with 200 while the process runs;
// GET /ready with 200 {"ready":true}, or 503 {"error":REASON} when `ready`
// gives a reason the server cannot serve now; and 404 to every other path. It shares
// nothing with the main listener but what `render` reads, so a scrape never
// waits for the request thread, and a request thread that is stuck still
// shows in the figures.
//
// Its slots are few, so no client may keep them: one peer holds a quarter at
// most, a request must arrive within seconds, and when every slot is taken a
// new connection takes the place of one that only waits (see
// admit_scrape_connection).

#ifndef STROV_HTTP_METRICS_LISTENER_H_
#define STROV_HTTP_METRICS_LISTENER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace strov {

class MetricsListener {
 public:
  // Runs on the listener's thread, once per scrape.
  using Render = std::function<std::string()>;
  // Runs on the listener's thread, once per GET /ready: why the server cannot
  // serve now (a short phrase), or none when it can. Must not wait.
  using Readiness = std::function<std::optional<std::string>()>;

  // Without `ready`, /ready answers 200 whenever the listener does.
  explicit MetricsListener(Render render, Readiness ready = {});
  ~MetricsListener();  // stops the thread; open scrape connections are dropped
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Like HttpServer::listen.
  std::optional<std::string> listen(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  // Starts the thread, which accepts and answers from now on.
  void start();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  struct Shared;
  class Exchange;

  void accept();
  // Opens an exchange on `socket`, in place of a waiting one when every slot
  // is taken, or closes it.
  void admit(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace strov

#endif  // STROV_HTTP_METRICS_LISTENER_H_
