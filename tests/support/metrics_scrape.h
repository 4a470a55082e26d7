// Scrapes of the server's metrics listener for end-to-end tests, and the
// samples of an exposition read back into a table.

#ifndef STROV_TESTS_SUPPORT_METRICS_SCRAPE_H_
#define STROV_TESTS_SUPPORT_METRICS_SCRAPE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {

// A server with its metrics listener on a free loopback port.
struct MeteredServer {
  explicit MeteredServer(TestServerOptions base = {})
      : metrics_port(free_loopback_port()), server(options(metrics_port, std::move(base))) {}
  static TestServerOptions options(std::uint16_t port, TestServerOptions base) {
    base.extra_env.push_back("STROV_METRICS_ADDR=127.0.0.1:" + std::to_string(port));
    return base;
  }
  std::uint16_t metrics_port;
  TestServer server;
};

// Sample -> value, keyed by the sample's name and labels exactly as written
// ("orvex_strov_http_requests_total{route=\"ping\",status=\"200\"}").
using Samples = std::map<std::string, double>;

// Every sample line of an exposition; comments and blank lines are skipped.
// Throws std::runtime_error on a line without a value.
Samples parse_samples(std::string_view exposition);

// GET /metrics on a fresh connection to the metrics listener.
HttpResponse scrape(std::uint16_t metrics_port);
Samples scrape_samples(std::uint16_t metrics_port);

// The value of `key` in `samples`, 0 when absent (a counter not yet moved).
double sample(const Samples& samples, const std::string& key);

// Scrapes until `done` holds for the samples or `timeout` passes; returns
// the last scrape.
Samples scrape_until(std::uint16_t metrics_port, const std::function<bool(const Samples&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_METRICS_SCRAPE_H_
