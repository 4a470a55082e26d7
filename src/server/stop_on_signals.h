// The stop signals (SIGTERM, SIGINT) on the request thread. The first begins
// the HTTP layer's drain (HttpServer::drain) and says so in one line; the
// drain's end is the other line, after which the request loop returns. A
// second signal ends the process at once, by that signal.
//
// Made by start-up on the main thread, after block_stop_signals and after
// every other thread has started, and gone before the workers: while it
// lives, the stop signals reach the main thread alone, where asio hands them
// to the main thread's I/O context.

#ifndef STROV_SERVER_STOP_ON_SIGNALS_H_
#define STROV_SERVER_STOP_ON_SIGNALS_H_

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "http/http_server.h"
#include "os/stop_signals.h"

namespace strov {

// The two lines a stop writes to standard error.
std::string drain_start_line(const DrainStart& start, const DrainTimes& times);
std::string drain_end_line(const DrainEnd& end);

class StopOnSignals {
 public:
  // When the drain's last call comes (its deadline and grace on from the
  // first signal), for whatever must be done before the cut.
  using LastCallKnown = std::function<void(std::chrono::steady_clock::time_point last_call)>;

  // `socket_file`: removed before a second signal ends the process (the
  // drain removes it itself, but may not have got to it yet).
  // `last_call_known` runs on the main thread as the drain begins.
  StopOnSignals(HttpServer& http, DrainTimes times, std::optional<FileToRemove> socket_file,
                LastCallKnown last_call_known = {});
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  void wait();

  HttpServer& http_;
  const DrainTimes times_;
  const std::optional<FileToRemove> socket_file_;
  const LastCallKnown last_call_known_;
  boost::asio::signal_set signals_;
  bool stopping_ = false;
};

}  // namespace strov

#endif  // STROV_SERVER_STOP_ON_SIGNALS_H_
