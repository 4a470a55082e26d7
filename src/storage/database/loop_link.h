// A link to the database that one HTTP thread's event loop drives itself (a
// libpq pipeline, pg/pipeline.h), so that a read needs no other thread: the
// thread that has the request sends the statement, and the result comes back
// to the same thread, which answers. The first statement of a turn of the
// loop goes out at once, the rest of the turn's together at its end, as one
// batch; one read of the socket takes the results of many.
//
// The connection is opened on a database pool thread when first wanted, and
// again after a failure (at most once per retry interval), and handed to the
// loop, which prepares the link's statements on it through the pipeline
// itself (a prepare may wait on a table's lock: no pool thread waits with
// it). Until they are prepared, send() says no and the caller goes the
// pool's way. A
// link that breaks hands the reads it owes back unanswered (the caller sends
// them the pool's way), and so does one whose statement fails for the link's
// sake (pg::is_link_failure: the server ended the session, say), or was not
// run because an earlier one of its batch failed. A statement owed past the
// statement timeout and its grace (a database gone silent) cuts the link,
// and the reads it owes end `unavailable`, since they have waited as long as
// a read may.
//
// Everything but construction and close() runs on the loop's thread, which
// alone touches the members. Its handlers hold the link, so it lives until
// the loop has run them or is destroyed.

#ifndef STROV_STORAGE_DATABASE_LOOP_LINK_H_
#define STROV_STORAGE_DATABASE_LOOP_LINK_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/request.h"
#include "metrics/server_metrics.h"
#include "pg/connection.h"
#include "pg/pipeline.h"
#include "pg/statement.h"

namespace strov {

struct LoopLinkSettings {
  // A statement owed this long cuts the link: the statement timeout plus
  // the grace the pool's watchdog gives.
  std::chrono::milliseconds overdue_after{6000};
  // Statements owed at once; past it, send() says no.
  std::size_t most_owed = 1024;
  // From a failure to the next connection attempt.
  std::chrono::milliseconds retry_interval{1000};
};

class LoopLink : public std::enable_shared_from_this<LoopLink> {
 public:
  // What became of a statement: `result` came; `lost`, the link broke or
  // closed before it came, and nothing is known (the caller may send it
  // another way); `unavailable`, it was owed past the link's patience (a
  // silent database), and is to be answered "try again".
  enum class End { result, lost, unavailable };
  // Runs on the loop's thread with the request and what became of the
  // statement (its result, when it came).
  using Answer = std::function<void(Request request, End end, pg::KeptResult result)>;
  // Asks for a new connection: `done` runs once, on any thread, with it or
  // with none.
  using Opened = std::function<void(std::optional<pg::Connection> connection)>;
  using Open = std::function<void(Opened done)>;

  // Where the link reports, each outliving it: statement times, each good
  // result's stamp, and statements ended `unavailable`.
  struct Figures {
    DurationHistogram& duration;
    LinkFreshness& link;
    Counter& unavailable;
  };
  // `statements` are prepared on every connection the link opens.
  LoopLink(boost::asio::io_context& loop, std::vector<pg::NamedStatement> statements, LoopLinkSettings settings,
           Figures figures);
  ~LoopLink();
  LoopLink(const LoopLink&) = delete;
  LoopLink& operator=(const LoopLink&) = delete;

  // Whether the calling thread is the loop's.
  bool on_its_thread() const;
  // On the loop's thread: whether send() takes statements now; if not,
  // whether it asks for a connection when sent one; and how many it owes.
  bool ready() const { return pipeline_ && prepares_owed_ == 0 && !closed_; }
  bool open_due() const {
    return !pipeline_ && !opening_ && !closed_ && std::chrono::steady_clock::now() >= next_open_at_;
  }
  std::size_t owed() const { return owed_.size(); }

  // On the loop's thread: sends the statement prepared under `name` and
  // takes the request (`answer` then runs on this thread) and returns true;
  // or returns false with the request left as it was, when the link is not
  // up (`open` is then asked for one, when due) or owes too many.
  bool send(Request& request, const std::string& name, const std::vector<pg::Param>& params, pg::Format results,
            Answer answer, const Open& open);

  // From any thread: no more statements; the link closes on its thread,
  // handing back what it owes as a break does.
  void close();
  // From any thread: the same at `when` (a stop's last call for work).
  void close_at(std::chrono::steady_clock::time_point when);

 private:
  using Clock = std::chrono::steady_clock;
  struct Owed {
    Request request;
    Answer answer;  // none: one of the link's own prepares
    Clock::time_point sent_at;
  };

  void take_connection(std::optional<pg::Connection> connection);
  void end_batch();
  void flush();
  void wait_writable();
  void wait_readable();
  // Waits for the socket to be `what`, once at a time (`waiting` says
  // whether a wait is under way), then runs `then` if the pipeline is
  // still the one it waited for.
  void wait_for(boost::asio::posix::descriptor_base::wait_type what, bool LoopLink::*waiting,
                void (LoopLink::*then)());
  void on_readable();
  void answer_results();
  void arm_watchdog();
  void on_watchdog();
  // The pipeline goes; what it owes ends `end` (lost or unavailable).
  void fail(End end);

  boost::asio::io_context& loop_;
  const std::vector<pg::NamedStatement> statements_;
  const LoopLinkSettings settings_;
  const Figures figures_;

  std::optional<pg::Pipeline> pipeline_;
  // Watches the pipeline's socket, which libpq owns: released before the
  // pipeline goes, never closed here.
  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer watchdog_;
  boost::asio::steady_timer closing_;
  std::deque<Owed> owed_;
  // Bumped whenever the pipeline goes, so a wait of an old one finds it gone.
  std::uint64_t generation_ = 0;
  bool batch_due_ = false;  // end_batch is posted for this turn
  std::size_t unsynced_ = 0;  // statements sent since the last batch ended
  bool reading_ = false;
  bool writing_ = false;
  bool watchdog_armed_ = false;
  std::uint64_t watch_ = 0;  // the watchdog's current wait
  bool opening_ = false;
  std::size_t prepares_owed_ = 0;  // the link takes statements once none are
  bool closed_ = false;
  Clock::time_point next_open_at_{};
};

}  // namespace strov

#endif  // STROV_STORAGE_DATABASE_LOOP_LINK_H_
