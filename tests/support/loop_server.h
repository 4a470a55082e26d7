// An HttpServer on loopback driven by a small loop on a thread of its own,
// standing in for the main loop, for tests of the HTTP layer seen from raw
// sockets. `handle` gets each new request and returns false to end the loop;
// the destructor sends "GET /quit", which the handler must answer with false.

#ifndef STROV_TESTS_SUPPORT_LOOP_SERVER_H_
#define STROV_TESTS_SUPPORT_LOOP_SERVER_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "http/http_server.h"
#include "support/http_client.h"

namespace strov::test {

// A plain-text reply, for the test handlers.
inline Response text_response(std::string body) {
  Response response;
  response.content_type = "text/plain";
  response.body = std::move(body);
  return response;
}

class LoopServer {
 public:
  using Handler = std::function<bool(Request request)>;

  LoopServer(HttpServerSettings settings, Handler handle) : server_(std::move(settings)) {
    if (auto error = server_.listen({{boost::asio::ip::make_address("127.0.0.1"), 0}})) {
      throw std::runtime_error("listen: " + *error);
    }
    port_ = server_.local_endpoint().port();
    server_.start();
    loop_ = std::thread([this, handle = std::move(handle)] {
      server_.run([this, &handle](HttpEvent event) {
        if (event.resume) {
          event.resume(std::move(event.request));
        } else if (!handle(std::move(event.request))) {
          server_.stop();
        }
      });
    });
  }
  ~LoopServer() {
    http_exchange(port_, "GET /quit HTTP/1.1\r\nHost: t\r\n\r\n");
    loop_.join();
  }
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  HttpServer server_;
  std::uint16_t port_ = 0;
  std::thread loop_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_LOOP_SERVER_H_
