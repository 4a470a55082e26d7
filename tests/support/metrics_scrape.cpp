/*
 * Fetches the metrics page over a raw connection and turns its text into a map from sample name
 * with labels to value. Scraping builds on the HTTP client, parsing is separate, and the polling
 * function repeats both until a caller's predicate holds. Nothing is kept between calls, so each
 * scrape opens its own connection.
 */
#include "support/metrics_scrape.h"

#include <stdexcept>
#include <thread>

namespace strov::test {

Samples parse_samples(std::string_view exposition) {
  Samples samples;
  while (!exposition.empty()) {
    // Without a final newline, find gives npos and min turns it into the length: for "a 1", end is
    // 3, and remove_prefix takes min(4, 3) = 3, which ends the loop.
    const std::size_t end = std::min(exposition.find('\n'), exposition.size());
    const std::string_view line = exposition.substr(0, end);
    exposition.remove_prefix(std::min(end + 1, exposition.size()));
    if (line.empty() || line.starts_with('#')) continue;
    // Label values may hold spaces; the value follows the last one.
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos) throw std::runtime_error("sample without a value: " + std::string(line));
    samples[std::string(line.substr(0, space))] = std::stod(std::string(line.substr(space + 1)));
  }
  return samples;
}

HttpResponse scrape(std::uint16_t metrics_port) {
  return http_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

Samples scrape_samples(std::uint16_t metrics_port) {
  HttpResponse response = scrape(metrics_port);
  if (response.status != 200) throw std::runtime_error("scrape answered " + std::to_string(response.status));
  return parse_samples(response.body);
}

double sample(const Samples& samples, const std::string& key) {
  auto found = samples.find(key);
  return found == samples.end() ? 0 : found->second;
}

Samples scrape_until(std::uint16_t metrics_port, const std::function<bool(const Samples&)>& done,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Samples samples = scrape_samples(metrics_port);
  // The deadline is checked only between scrapes, so even a zero timeout gives one scrape. On
  // timeout the samples returned may not satisfy the predicate; callers must check them.
  while (!done(samples) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    samples = scrape_samples(metrics_port);
  }
  return samples;
}

}  // namespace strov::test
