/*
 * Sends named statements down one pipelined database connection on an asio loop and hands the
 * results to callbacks. A send with no connection may start opening one and returns false;
 * take_connection then prepares the statements, and sends are refused until those prepares are
 * answered. Sent statements wait in owed_, which mirrors the pipeline's order, so the next result
 * belongs to its front. A broken or overdue link goes through fail, which drops the connection and
 * answers what is still owed.
 */
#include "storage/database/loop_link.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>
#include <variant>

namespace strov {

namespace asio = boost::asio;

LoopLink::LoopLink(asio::io_context& loop, std::vector<pg::NamedStatement> statements, LoopLinkSettings settings,
                   Figures figures)
    : loop_(loop),
      statements_(std::move(statements)),
      settings_(settings),
      figures_(figures),
      socket_(loop),
      watchdog_(loop),
      closing_(loop) {}

LoopLink::~LoopLink() {
  // The descriptor belongs to the connection inside pipeline_; without the release, asio would
  // close it as well when socket_ is destroyed.
  if (socket_.is_open()) socket_.release();
}

bool LoopLink::on_its_thread() const { return loop_.get_executor().running_in_this_thread(); }

// True means the request has moved into owed_; on false it has not been moved from, so the caller
// still holds it and can send it another way.
bool LoopLink::send(Request& request, const std::string& name, const std::vector<pg::Param>& params,
                    pg::Format results, Answer answer, const Open& open) {
  if (closed_) return false;
  if (!pipeline_) {
    if (open_due()) {
      opening_ = true;
      open([weak = weak_from_this()](std::optional<pg::Connection> connection) {
        // A weak pointer, so an opening under way does not keep the link alive; the post brings
        // the connection to the loop's thread, whichever thread calls back.
        const std::shared_ptr<LoopLink> self = weak.lock();
        if (!self) return;
        auto handed = std::make_shared<std::optional<pg::Connection>>(std::move(connection));
        asio::post(self->loop_, [self, handed] { self->take_connection(std::move(*handed)); });
      });
    }
    return false;
  }
  if (prepares_owed_ > 0 || owed_.size() >= settings_.most_owed) return false;
  if (!pipeline_->send(name, params, results)) {
    fail(End::lost);
    return false;
  }
  owed_.push_back(Owed{std::move(request), std::move(answer), Clock::now()});
  ++unsynced_;
  if (!batch_due_) {
    // The turn's first read goes at once, so that the database works on it
    // while this thread reads the turn's other requests; theirs go together
    // at the end of the turn. (Should the link go and come back before
    // then, that ends the new one's batch, or finds nothing to send.)
    batch_due_ = true;
    asio::post(loop_, [self = shared_from_this()] {
      self->batch_due_ = false;
      self->end_batch();
    });
    // With four sends in one turn, the first is synced here alone; the posted handler then finds
    // unsynced_ at 3, and one sync covers the rest.
    end_batch();
  }
  arm_watchdog();
  return true;
}

void LoopLink::close() {
  asio::post(loop_, [self = shared_from_this()] {
    // Set before fail, so that later sends are refused and a connection still being opened is
    // dropped when it arrives.
    self->closed_ = true;
    self->closing_.cancel();
    self->fail(End::lost);
  });
}

void LoopLink::close_at(std::chrono::steady_clock::time_point when) {
  asio::post(loop_, [self = shared_from_this(), when] {
    if (self->closed_) return;
    self->closing_.expires_at(when);
    self->closing_.async_wait([self](const boost::system::error_code& error) {
      if (error || self->closed_) return;
      self->closed_ = true;
      self->fail(End::lost);
    });
  });
}

void LoopLink::take_connection(std::optional<pg::Connection> connection) {
  opening_ = false;
  if (closed_ || !connection) {
    next_open_at_ = Clock::now() + settings_.retry_interval;
    return;
  }
  std::variant<pg::Pipeline, std::string> started = pg::Pipeline::start(std::move(*connection));
  if (!std::holds_alternative<pg::Pipeline>(started)) {
    next_open_at_ = Clock::now() + settings_.retry_interval;
    return;
  }
  boost::system::error_code error;
  socket_.assign(std::get<pg::Pipeline>(started).socket(), error);
  if (error) {
    next_open_at_ = Clock::now() + settings_.retry_interval;
    return;
  }
  pipeline_.emplace(std::move(std::get<pg::Pipeline>(started)));
  ++generation_;
  for (const pg::NamedStatement& statement : statements_) {
    if (!pipeline_->prepare(statement)) {
      fail(End::lost);
      return;
    }
    // An empty answer marks a prepare. It takes its place in the queue like a statement, so
    // results stay matched and the watchdog covers it too.
    owed_.push_back(Owed{Request(), nullptr, Clock::now()});
    ++prepares_owed_;
    ++unsynced_;
  }
  end_batch();
  arm_watchdog();
}

void LoopLink::end_batch() {
  if (!pipeline_ || unsynced_ == 0) return;
  unsynced_ = 0;
  if (!pipeline_->sync()) {
    fail(End::lost);
    return;
  }
  flush();
  if (pipeline_) wait_readable();
}

void LoopLink::flush() {
  switch (pipeline_->flush()) {
    case pg::Pipeline::Flush::done:
      return;
    case pg::Pipeline::Flush::more:
      wait_writable();
      return;
    case pg::Pipeline::Flush::failed:
      fail(End::lost);
      return;
  }
}

void LoopLink::wait_writable() {
  wait_for(asio::posix::descriptor_base::wait_write, &LoopLink::writing_, &LoopLink::flush);
}

void LoopLink::wait_readable() {
  if (!owed_.empty()) wait_for(asio::posix::descriptor_base::wait_read, &LoopLink::reading_, &LoopLink::on_readable);
}

// Keeps at most one wait of each kind pending. The flag is cleared before `then` runs, so that it
// can wait again; a handler of an older generation leaves the flag alone, as a newer connection's
// wait may have set it.
void LoopLink::wait_for(asio::posix::descriptor_base::wait_type what, bool LoopLink::*waiting, void (LoopLink::*then)()) {
  if (this->*waiting) return;
  this->*waiting = true;
  socket_.async_wait(what, [self = shared_from_this(), generation = generation_, waiting,
                            then](const boost::system::error_code& error) {
    if (generation != self->generation_) return;  // the pipeline it waited for is gone
    (*self).*waiting = false;
    if (!error && self->pipeline_) ((*self).*then)();
  });
}

void LoopLink::on_readable() {
  if (!pipeline_->read_input()) {
    fail(End::lost);
    return;
  }
  answer_results();
  if (pipeline_) wait_readable();
}

void LoopLink::answer_results() {
  while (pipeline_ && !owed_.empty()) {
    std::optional<pg::KeptResult> result = pipeline_->next_result();
    if (!result) break;
    if (pg::is_link_failure(result->status)) {
      // The statement at the front and every one after it go with the link.
      fail(End::lost);
      return;
    }
    // Taken off the queue before it is answered, so that a fail during the answer cannot answer it
    // a second time.
    Owed owed = std::move(owed_.front());
    owed_.pop_front();
    // The link stays up here: this statement alone is answered as lost, and the loop goes on to
    // the next result.
    if (result->status.sqlstate == pg::not_run_sqlstate && owed.answer) {
      owed.answer(std::move(owed.request), End::lost, pg::KeptResult{});
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!owed.answer) {
      // A failed prepare ends the whole link; the last good one brings prepares_owed_ to 0, which
      // lets sends through.
      if (!result->ok()) {
        fail(End::lost);
        return;
      }
      --prepares_owed_;
      continue;
    }
    figures_.duration.observe(now - owed.sent_at);
    if (result->ok()) figures_.link.confirm(now);
    // An answer may send again (a larger document's second read): it joins
    // the next batch.
    owed.answer(std::move(owed.request), End::result, std::move(*result));
  }
  if (pipeline_ && pipeline_->out_of_step()) fail(End::lost);
}

// One timer serves the whole queue, set for the oldest entry. Were overdue_after 5 s, with A sent
// at 0 s, B at 3 s and A answered at 4 s, it would fire at 5 s, find B due at 8 s and be armed
// again.
void LoopLink::arm_watchdog() {
  if (watchdog_armed_ || owed_.empty()) return;
  watchdog_armed_ = true;
  watchdog_.expires_at(owed_.front().sent_at + settings_.overdue_after);
  watchdog_.async_wait([self = shared_from_this(), watch = ++watch_](const boost::system::error_code& error) {
    if (watch != self->watch_) return;  // cancelled by a failure, and maybe armed again since
    self->watchdog_armed_ = false;
    if (!error) self->on_watchdog();
  });
}

void LoopLink::on_watchdog() {
  if (owed_.empty()) return;
  if (Clock::now() >= owed_.front().sent_at + settings_.overdue_after) {
    fail(End::unavailable);
    return;
  }
  arm_watchdog();
}

void LoopLink::fail(End end) {
  ++generation_;
  if (socket_.is_open()) socket_.release();  // cancels the waits; libpq closes the socket
  watchdog_.cancel();
  watchdog_armed_ = false;
  ++watch_;
  // Only after the release above: asio must let go of the descriptor before the connection closes
  // it.
  pipeline_.reset();
  reading_ = writing_ = false;
  prepares_owed_ = 0;
  unsynced_ = 0;
  next_open_at_ = Clock::now() + settings_.retry_interval;
  std::deque<Owed> owed = std::move(owed_);
  owed_.clear();
  if (owed.empty()) return;
  // Answered in a turn of their own: an answer may send again, and this may
  // run inside a send.
  if (end == End::unavailable) {
    figures_.unavailable.add(
        static_cast<std::uint64_t>(std::count_if(owed.begin(), owed.end(), [](const Owed& each) { return each.answer; })));
  }
  // Holds the queue but not the link, so the answers do not depend on the link still existing when
  // this runs.
  asio::post(loop_, [owed = std::move(owed), end]() mutable {
    for (Owed& each : owed) {
      if (each.answer) each.answer(std::move(each.request), end, pg::KeptResult{});
    }
  });
}

}  // namespace strov
