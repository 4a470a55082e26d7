/*
 * Turns stop signals into a drain of the HTTP layer, with a line on standard error at its start
 * and at its end. The constructor registers the signals and arms a wait; the handler arms it again
 * after the first signal, and `stopping_` tells a second signal, which ends the process, from the
 * first.
 */
#include "server/stop_on_signals.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>

#include "os/log.h"

namespace strov {
namespace {

std::string seconds_text(std::chrono::steady_clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(duration).count());
  return text;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string drain_start_line(const DrainStart& start, const DrainTimes& times) {
  return "stopping: " + counted(start.busy, "request", "requests") + " in flight, " +
         counted(start.idle, "idle connection", "idle connections") + " closed; bodies get " +
         seconds_text(times.deadline) + " s";
}

std::string drain_end_line(const DrainEnd& end) {
  std::string line = "stopped after " + seconds_text(end.took) + " s: ";
  if (end.refused == 0 && end.cut == 0) return line + "every request answered";
  // Reached with cuts alone too: 0 refused and 2 cut gives "0 requests answered 503 at the
  // deadline, 2 connections cut".
  line += counted(end.refused, "request", "requests") + " answered 503 at the deadline";
  if (end.cut > 0) line += ", " + counted(end.cut, "connection", "connections") + " cut";
  return line;
}

StopOnSignals::StopOnSignals(HttpServer& http, DrainTimes times, std::optional<FileToRemove> socket_file,
                             LastCallKnown last_call_known)
    : http_(http),
      times_(times),
      socket_file_(std::move(socket_file)),
      last_call_known_(std::move(last_call_known)),
      signals_(http.main_context()) {
  for (int signo : stop_signals_not_ignored()) {
    boost::system::error_code ignored;
    signals_.add(signo, ignored);
  }
  // The other threads keep them blocked; the main thread takes them once its
  // loop runs.
  boost::asio::post(http.main_context(), [] { unblock_stop_signals(); });
  wait();
}

void StopOnSignals::wait() {
  // The handler holds `this`: destroying signals_ completes the wait with an error, so it must
  // return on one before touching a member.
  signals_.async_wait([this](const boost::system::error_code& error, int signo) {
    if (error) return;  // cancelled: the loop has ended
    if (stopping_) end_by_signal(signo, socket_file_);
    stopping_ = true;
    const DrainTimes times = times_;
    // With a deadline of 10 s and a grace of 5 s, the last call is 15 s from now.
    if (last_call_known_) last_call_known_(std::chrono::steady_clock::now() + times.deadline + times.grace);
    http_.drain(times, DrainReports{
                           .started = [times](DrainStart start) { write_stderr_line(drain_start_line(start, times)); },
                           .ended = [](DrainEnd end) { write_stderr_line(drain_end_line(end)); },
                       });
    // async_wait delivers one signal only, so without this a second one would go unhandled.
    wait();
  });
}

}  // namespace strov
