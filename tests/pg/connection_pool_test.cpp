#include "pg/connection_pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg/statement.h"
#include "pg/test_database.h"

namespace strov::pg {
namespace {

using namespace std::chrono_literals;

// Lines the pool logged, kept for the test to read from its own thread.
class LogLines {
 public:
  ConnectionPool::Log sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_containing(std::string_view word) const {
    std::vector<std::string> all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(word) != l.npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One job's result as the test sees it: the status and what the work found.
struct Outcome {
  JobStatus status = JobStatus::dropped;
  StatementResult result;
  bool ran = false;
};

// Submits `sql` and gives a future of its outcome, as the server would hand
// it on to the request thread.
std::future<Outcome> submit_statement(ConnectionPool& pool, std::string sql, std::vector<Param> params = {},
                                      std::size_t lane = 0) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto found = std::make_shared<Outcome>();
  std::future<Outcome> future = promise->get_future();
  pool.submit(PoolJob{
      [found, sql = std::move(sql), params = std::move(params)](Connection& connection) {
        found->ran = true;
        found->result = run_statement(connection, sql, params);
      },
      [found, promise](JobStatus status) {
        found->status = status;
        promise->set_value(*found);
      },
      lane});
  return future;
}

Outcome wait_for(std::future<Outcome> future) {
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("job never finished");
  return future.get();
}

ConnectionPoolSettings settings_for(unsigned connections) {
  ConnectionPoolSettings settings;
  settings.conninfo = test::shared_postgres().connection_string();
  settings.connections = connections;
  return settings;
}

// With one connection, jobs run one after another in submission order, each
// with its own parameters, and every result comes back with its job.
TEST(ConnectionPoolTest, JobsRunInSubmissionOrderAndResultsComeBackWithTheirJob) {
  LogLines log;
  ConnectionPool pool(settings_for(1), log.sink());
  std::mutex mutex;
  std::vector<int> started;
  std::vector<std::future<Outcome>> results;
  for (int i = 0; i < 30; ++i) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto found = std::make_shared<Outcome>();
    results.push_back(promise->get_future());
    pool.submit(PoolJob{[&, i, found](Connection& connection) {
                          {
                            std::lock_guard lock(mutex);
                            started.push_back(i);
                          }
                          found->result = run_statement(connection, "SELECT $1::bigint * 2", {int8_param(i)});
                        },
                        [found, promise](JobStatus status) {
                          found->status = status;
                          promise->set_value(*found);
                        }});
  }
  for (int i = 0; i < 30; ++i) {
    Outcome outcome = wait_for(std::move(results[i]));
    EXPECT_EQ(outcome.status, JobStatus::done);
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error;
    EXPECT_EQ(field_as_int(outcome.result.rows.at(0).at(0)), 2 * i);
  }
  std::vector<int> in_order(30);
  for (int i = 0; i < 30; ++i) in_order[i] = i;
  EXPECT_EQ(started, in_order);
  EXPECT_TRUE(log.lines().empty());
}

// N jobs that each wait until N are running at once can only finish when the
// pool runs them on N connections (N backends) side by side; the gauges
// show the connections and the running jobs meanwhile.
TEST(ConnectionPoolTest, JobsRunSideBySideOnEveryConnection) {
  constexpr unsigned kConnections = 4;
  Gauge up, waiting, running;
  Counter unavailable;
  LogLines log;
  ConnectionPool pool(settings_for(kConnections), log.sink(), {&up, &waiting, &running, &unavailable});

  std::mutex mutex;
  std::condition_variable all_in;
  unsigned inside = 0;
  std::int64_t running_seen = 0;
  std::set<std::string> backends;
  std::vector<std::future<Outcome>> results;
  for (unsigned i = 0; i < kConnections; ++i) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto found = std::make_shared<Outcome>();
    results.push_back(promise->get_future());
    pool.submit(PoolJob{[&, found](Connection& connection) {
                          found->result = run_statement(connection, "SELECT pg_backend_pid()::text");
                          std::unique_lock lock(mutex);
                          if (found->result.ok()) backends.insert(*found->result.rows.at(0).at(0));
                          ++inside;
                          all_in.notify_all();
                          found->ran = all_in.wait_for(lock, 20s, [&] { return inside == kConnections; });
                          running_seen = std::max(running_seen, running.value());
                        },
                        [found, promise](JobStatus status) {
                          found->status = status;
                          promise->set_value(*found);
                        }});
  }
  for (auto& result : results) {
    Outcome outcome = wait_for(std::move(result));
    EXPECT_EQ(outcome.status, JobStatus::done);
    EXPECT_TRUE(outcome.ran) << "a job waited in vain for the others to run beside it";
  }
  EXPECT_EQ(backends.size(), kConnections);
  EXPECT_EQ(running_seen, static_cast<std::int64_t>(kConnections));
  EXPECT_EQ(up.value(), static_cast<std::int64_t>(kConnections));
  EXPECT_EQ(waiting.value(), 0);
  EXPECT_EQ(unavailable.value(), 0u);

  // Many more jobs than connections all come back.
  std::vector<std::future<Outcome>> many;
  for (int i = 0; i < 200; ++i) many.push_back(submit_statement(pool, "SELECT $1::bigint", {int8_param(i)}));
  for (int i = 0; i < 200; ++i) {
    Outcome outcome = wait_for(std::move(many[i]));
    ASSERT_EQ(outcome.status, JobStatus::done);
    EXPECT_EQ(field_as_int(outcome.result.rows.at(0).at(0)), i);
  }
}

// The statement timeout ends a long statement with an error value on a link
// that stays up; the job is done (its own result says the statement failed)
// and the next job runs on the same connection.
TEST(ConnectionPoolTest, TheStatementTimeoutEndsALongStatement) {
  ConnectionPoolSettings settings = settings_for(1);
  settings.statement_timeout = 300ms;
  LogLines log;
  ConnectionPool pool(settings, log.sink());

  const auto began = std::chrono::steady_clock::now();
  Outcome slept = wait_for(submit_statement(pool, "SELECT pg_sleep(10)"));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(slept.status, JobStatus::done);
  EXPECT_FALSE(slept.result.ok());
  EXPECT_EQ(slept.result.sqlstate, "57014") << slept.result.error;  // query_canceled
  EXPECT_LT(waited, 8s);

  Outcome shown = wait_for(submit_statement(pool, "SHOW statement_timeout"));
  ASSERT_EQ(shown.status, JobStatus::done);
  ASSERT_TRUE(shown.result.ok()) << shown.result.error;
  EXPECT_EQ(shown.result.rows.at(0).at(0), "300ms");
  EXPECT_TRUE(log.lines().empty());
}

// A database that does not even end a statement at its timeout (here its
// backend is stopped; a commit held for a synchronous standby that is gone
// acts alike): the watchdog cuts the link past the timeout, the job ends
// unavailable, and the pool reconnects.
TEST(ConnectionPoolTest, TheWatchdogCutsALinkTheDatabaseNeverAnswersOn) {
  ConnectionPoolSettings settings = settings_for(1);
  settings.statement_timeout = 300ms;
  settings.watchdog_grace = 300ms;
  LogLines log;
  ConnectionPool pool(settings, log.sink());

  std::atomic<pid_t> backend{0};
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto found = std::make_shared<Outcome>();
  std::future<Outcome> future = promise->get_future();
  const auto began = std::chrono::steady_clock::now();
  pool.submit(PoolJob{[found, &backend](Connection& connection) {
                        found->ran = true;
                        StatementResult pid = run_statement(connection, "SELECT pg_backend_pid()::text");
                        if (!pid.ok()) return;
                        backend = static_cast<pid_t>(std::stol(*pid.rows.at(0).at(0)));
                        ::kill(backend, SIGSTOP);
                        found->result = run_statement(connection, "SELECT 1");
                      },
                      [found, promise](JobStatus status) {
                        found->status = status;
                        promise->set_value(*found);
                      }});
  Outcome cut = wait_for(std::move(future));
  const auto waited = std::chrono::steady_clock::now() - began;
  if (backend != 0) {
    ::kill(backend, SIGCONT);  // it finds its link closed and ends
  }
  ASSERT_NE(backend, 0) << "the job never reached the database";
  EXPECT_EQ(cut.status, JobStatus::unavailable);
  EXPECT_FALSE(cut.result.ok());
  EXPECT_LT(waited, 5s);

  // Jobs fail fast until a new link is up, then run again.
  Outcome next;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       next.status != JobStatus::done && std::chrono::steady_clock::now() < until;) {
    next = wait_for(submit_statement(pool, "SELECT 2"));
    if (next.status != JobStatus::done) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(next.status, JobStatus::done);
  EXPECT_EQ(log.count_containing("database link lost: no answer within 600 ms"), 1u);
  EXPECT_EQ(log.count_containing("database link regained"), 1u);
}

TEST(ConnectionPoolTest, TheDefaultStatementTimeoutIsFiveSeconds) {
  ConnectionPool pool(settings_for(1), nullptr);
  Outcome shown = wait_for(submit_statement(pool, "SHOW statement_timeout"));
  ASSERT_TRUE(shown.result.ok()) << shown.result.error;
  EXPECT_EQ(shown.result.rows.at(0).at(0), "5s");
}

// The database stopped: the job that meets the dead link ends unavailable,
// later ones fail fast without queueing, and one line tells of the loss.
// Started again: jobs succeed on the same pool, and one line tells so.
TEST(ConnectionPoolTest, ALostDatabaseFailsJobsUntilItIsBackWithOneLineEach) {
  ConnectionPoolSettings settings = settings_for(3);
  Gauge up;
  Counter unavailable;
  LogLines log;
  ConnectionPool pool(settings, log.sink(), {&up, nullptr, nullptr, &unavailable});
  ASSERT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::done);
  // Every link up first: one still opening during the stop may come up and
  // go again, a second lost link.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       up.value() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(up.value(), 3);

  test::shared_postgres().stop();
  // Whether it ran on a link not yet known dead or was refused before, the
  // first job after the stop is no success.
  Outcome first = wait_for(submit_statement(pool, "SELECT 1"));
  EXPECT_EQ(first.status, JobStatus::unavailable);

  // Until every thread has seen its link go, a job may still meet a dead
  // link; none succeeds, and soon they end without running.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool fails_fast = false;
  while (!fails_fast && std::chrono::steady_clock::now() < deadline) {
    const auto began = std::chrono::steady_clock::now();
    Outcome later = wait_for(submit_statement(pool, "SELECT 1"));
    ASSERT_EQ(later.status, JobStatus::unavailable);
    fails_fast = !later.ran && std::chrono::steady_clock::now() - began < 1s;
    if (!fails_fast) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(fails_fast);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::unavailable);
  EXPECT_EQ(up.value(), 0);
  EXPECT_GE(unavailable.value(), 22u);
  std::this_thread::sleep_for(800ms);  // retries that fail log nothing more
  EXPECT_EQ(log.count_containing("lost"), 1u);
  EXPECT_EQ(log.count_containing("regained"), 0u);

  test::shared_postgres().start();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline + 20s) {
    Outcome outcome = wait_for(submit_statement(pool, "SELECT 41 + 1"));
    back = outcome.status == JobStatus::done;
    if (back) {
      EXPECT_EQ(field_as_int(outcome.result.rows.at(0).at(0)), 42);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(back);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::done);
  EXPECT_EQ(log.count_containing("lost"), 1u);
  EXPECT_EQ(log.count_containing("regained"), 1u);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(test::PostgresServer::kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// A port where something accepts connections and closes each at once, so
// that a connection attempt there fails fast: counts the attempts.
class RefusingListener {
 public:
  RefusingListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("can't listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 20) < 0 || stop_) return;
        if (ready.revents == 0) continue;
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        ++accepted_;
        ::close(accepted);
      }
    });
  }
  ~RefusingListener() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  // Plain TCP, one connection per attempt: no TLS or GSS try first.
  std::string conninfo() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) +
           " user=nobody dbname=none sslmode=disable gssencmode=disable connect_timeout=2";
  }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A database that is down costs it a handful of connection attempts a
// second from the whole pool, however many threads, and the attempts keep
// coming at the short interval, so that one soon finds it back.
TEST(ConnectionPoolTest, ADownDatabaseSeesOneAttemptPerIntervalFromTheWholePool) {
  RefusingListener listener;
  ConnectionPoolSettings settings;
  settings.conninfo = listener.conninfo();
  settings.connections = 8;
  ConnectionPool pool(settings, nullptr);
  // Past the start, when every thread tries once.
  std::this_thread::sleep_for(1s);
  const int before = listener.accepted();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const int attempts = listener.accepted() - before;
  const auto window = std::chrono::steady_clock::now() - from;
  const auto most = static_cast<int>(window / settings.retry_interval) + 2;
  EXPECT_LE(attempts, most);
  EXPECT_GE(attempts, most / 2);
  EXPECT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::unavailable);
}

// The database away for a while (a back-off that grew would have grown),
// then back: the first job after it succeeds soon, and the thread that got
// through wakes the others, so every link is up again soon after.
TEST(ConnectionPoolTest, AfterAnOutageTheFirstLinkComesSoonAndWakesTheOthers) {
  constexpr int kConnections = 6;
  Gauge up;
  LogLines log;
  ConnectionPool pool(settings_for(kConnections), log.sink(), {&up, nullptr, nullptr, nullptr});
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       up.value() < kConnections && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(up.value(), kConnections);

  test::shared_postgres().stop();
  for (const auto stopped = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - stopped < 3s;) {
    EXPECT_NE(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::done);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(up.value(), 0);
  test::shared_postgres().start();  // returns once it accepts connections
  const auto started = std::chrono::steady_clock::now();
  Outcome first;
  while (first.status != JobStatus::done && std::chrono::steady_clock::now() - started < 15s) {
    first = wait_for(submit_statement(pool, "SELECT 1"));
    if (first.status != JobStatus::done) std::this_thread::sleep_for(5ms);
  }
  const auto first_done = std::chrono::steady_clock::now();
  ASSERT_EQ(first.status, JobStatus::done);
  EXPECT_LT(first_done - started, 500ms);
  while (up.value() < kConnections && std::chrono::steady_clock::now() - first_done < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(up.value(), kConnections);
  EXPECT_LT(std::chrono::steady_clock::now() - first_done, 500ms) << "the other threads waited for a schedule";
  EXPECT_EQ(log.count_containing("lost"), 1u);
  EXPECT_EQ(log.count_containing("regained"), 1u);
}

// While no link is up, a job that waits for one is queued, not failed: it
// runs once the database is back, or ends overdue at the queue deadline.
TEST(ConnectionPoolTest, AJobThatWaitsForALinkRunsWhenTheDatabaseIsBackOrEndsOverdue) {
  ConnectionPoolSettings settings = settings_for(2);
  settings.queue_deadline = 1s;
  Gauge waiting;
  ConnectionPool pool(settings, nullptr, {nullptr, &waiting, nullptr, nullptr});
  ASSERT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::done);
  auto waits = [&pool](std::string sql, std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto found = std::make_shared<Outcome>();
    std::future<Outcome> future = promise->get_future();
    pool.submit(PoolJob{.work =
                            [found, sql](Connection& connection) {
                              found->ran = true;
                              found->result = run_statement(connection, sql);
                            },
                        .finish =
                            [found, promise](JobStatus status) {
                              found->status = status;
                              promise->set_value(*found);
                            },
                        .waits_for_link = true,
                        .queue_deadline = deadline});
    return future;
  };

  test::shared_postgres().stop();
  // Until the pool knows the link is down, a job may still meet it.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       wait_for(submit_statement(pool, "SELECT 1")).ran && std::chrono::steady_clock::now() < until;) {
  }
  std::future<Outcome> too_late = waits("SELECT 1");
  std::future<Outcome> given_longer = waits("SELECT 7", 30s);  // a deadline of its own
  Outcome refused = wait_for(submit_statement(pool, "SELECT 1"));
  EXPECT_EQ(refused.status, JobStatus::unavailable);
  EXPECT_FALSE(refused.ran);
  Outcome overdue = wait_for(std::move(too_late));
  EXPECT_EQ(overdue.status, JobStatus::overdue);
  EXPECT_FALSE(overdue.ran);
  std::this_thread::sleep_for(1200ms);  // past the pool's deadline for it too
  EXPECT_EQ(given_longer.wait_for(0s), std::future_status::timeout) << "ended at the pool's deadline";

  std::future<Outcome> in_time = waits("SELECT 40 + 2");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(in_time.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(waiting.value(), 2);
  test::shared_postgres().start();
  Outcome ran = wait_for(std::move(in_time));
  EXPECT_EQ(ran.status, JobStatus::done);
  ASSERT_TRUE(ran.result.ok()) << ran.result.error;
  EXPECT_EQ(field_as_int(ran.result.rows.at(0).at(0)), 42);
  Outcome ran_later = wait_for(std::move(given_longer));
  EXPECT_EQ(ran_later.status, JobStatus::done);
  ASSERT_TRUE(ran_later.result.ok()) << ran_later.result.error;
  EXPECT_EQ(field_as_int(ran_later.result.rows.at(0).at(0)), 7);
  EXPECT_EQ(waiting.value(), 0);
}

// A pool that never reached its database says so once and fails jobs fast,
// with the password of its string kept out of the line.
// A database restarted while the pool was idle ended every link; the next
// jobs find out before they run, on fresh links, so none fails and nothing
// is logged: no request ever met the database away.
TEST(ConnectionPoolTest, LinksEndedWhileIdleAreReplacedBeforeAJobUsesThem) {
  LogLines log;
  Gauge up;
  ConnectionPool pool(settings_for(2), log.sink(), {&up, nullptr, nullptr, nullptr});
  // Both links up first: one still opening during the stop is a lost link.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       up.value() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(up.value(), 2);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::done);
  test::shared_postgres().stop();
  test::shared_postgres().start();
  for (int i = 0; i < 10; ++i) {
    Outcome outcome = wait_for(submit_statement(pool, "SELECT 1"));
    EXPECT_EQ(outcome.status, JobStatus::done) << i << ": " << outcome.result.error;
  }
  for (const std::string& line : log.lines()) ADD_FAILURE() << "logged: " << line;
}

TEST(ConnectionPoolTest, ADatabaseNeverReachedFailsJobsWithOneLine) {
  ConnectionPoolSettings settings;
  settings.conninfo = "host=127.0.0.1 port=1 user=nobody password=Never-Shown-55 dbname=none";
  settings.connections = 2;
  LogLines log;
  ConnectionPool pool(settings, log.sink());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::unavailable);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("lost"), std::string::npos) << log.lines()[0];
  EXPECT_EQ(log.lines()[0].find("Never-Shown-55"), std::string::npos) << log.lines()[0];
}

// Destroyed with jobs queued: the running one finishes, the rest end dropped,
// none runs after the pool is gone, and the waiting gauge comes back to 0.
TEST(ConnectionPoolTest, TheDestructorDropsQueuedJobs) {
  Gauge waiting;
  std::vector<std::future<Outcome>> results;
  std::promise<void> first_started;
  {
    ConnectionPool pool(settings_for(1), nullptr, {nullptr, &waiting, nullptr, nullptr});
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto found = std::make_shared<Outcome>();
    results.push_back(promise->get_future());
    pool.submit(PoolJob{[&, found](Connection& connection) {
                          first_started.set_value();
                          found->ran = true;
                          found->result = run_statement(connection, "SELECT pg_sleep(0.3)");
                        },
                        [found, promise](JobStatus status) {
                          found->status = status;
                          promise->set_value(*found);
                        }});
    for (int i = 0; i < 5; ++i) results.push_back(submit_statement(pool, "SELECT 1"));
    ASSERT_EQ(first_started.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.value(), 5);
  }
  Outcome first = wait_for(std::move(results[0]));
  EXPECT_EQ(first.status, JobStatus::done);
  EXPECT_TRUE(first.result.ok()) << first.result.error;
  for (std::size_t i = 1; i < results.size(); ++i) {
    Outcome dropped = wait_for(std::move(results[i]));
    EXPECT_EQ(dropped.status, JobStatus::dropped);
    EXPECT_FALSE(dropped.ran);
  }
  EXPECT_EQ(waiting.value(), 0);
}

// A table locked by another session (as maintenance takes it), for jobs that
// then wait on it inside the database, each holding its connection.
class LockedTable {
 public:
  explicit LockedTable(const std::string& conninfo) : holder_(test::connect_or_fail(conninfo)) {
    expect_ok("CREATE TABLE IF NOT EXISTS locked_by_test (x integer)");
    expect_ok("BEGIN");
    expect_ok("LOCK TABLE locked_by_test IN ACCESS EXCLUSIVE MODE");
  }
  ~LockedTable() { release(); }
  void release() {
    if (!held_) return;
    held_ = false;
    expect_ok("COMMIT");
  }

 private:
  void expect_ok(const std::string& sql) {
    StatementResult result = run_statement(holder_, sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error;
  }
  Connection holder_;
  bool held_ = true;
};

// Jobs of a lane stuck on a lock hold no more than the lane's share of the
// connections: another lane's jobs run beside them at once, and the stuck
// lane's jobs beyond its share wait (they have not started) until it frees.
TEST(ConnectionPoolTest, ALaneStuckOnALockHoldsOnlyItsShareOfTheConnections) {
  ConnectionPoolSettings settings = settings_for(4);
  settings.lane_connections = {4, 2};
  settings.statement_timeout = 20s;
  settings.queue_deadline = 20s;
  Gauge running;
  ConnectionPool pool(settings, nullptr, {nullptr, nullptr, &running, nullptr});
  LockedTable locked(settings.conninfo);

  std::vector<std::future<Outcome>> stuck;
  for (int i = 0; i < 5; ++i) stuck.push_back(submit_statement(pool, "SELECT count(*) FROM locked_by_test", {}, 1));
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome>> light;
  for (int i = 0; i < 40; ++i) light.push_back(submit_statement(pool, "SELECT $1::bigint", {int8_param(i)}, 0));
  for (int i = 0; i < 40; ++i) {
    Outcome outcome = wait_for(std::move(light[i]));
    ASSERT_EQ(outcome.status, JobStatus::done);
    EXPECT_EQ(field_as_int(outcome.result.rows.at(0).at(0)), i);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.value(), 2) << "the stuck lane holds more than its share";
  for (auto& job : stuck) EXPECT_EQ(job.wait_for(0s), std::future_status::timeout);

  locked.release();
  for (auto& job : stuck) {
    Outcome outcome = wait_for(std::move(job));
    EXPECT_EQ(outcome.status, JobStatus::done);
    EXPECT_TRUE(outcome.result.ok()) << outcome.result.error;
  }
}

// Across lanes a free connection takes the job queued first.
TEST(ConnectionPoolTest, LanesShareAConnectionInSubmissionOrder) {
  ConnectionPoolSettings settings = settings_for(1);
  settings.lane_connections = {1, 1, 1};
  ConnectionPool pool(settings, nullptr);
  std::mutex mutex;
  std::vector<int> started;
  std::vector<std::future<Outcome>> results;
  // The first holds the connection while the rest queue up behind it.
  results.push_back(submit_statement(pool, "SELECT pg_sleep(0.2)"));
  for (int i = 0; i < 12; ++i) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    results.push_back(promise->get_future());
    pool.submit(PoolJob{[&, i](Connection&) {
                          std::lock_guard lock(mutex);
                          started.push_back(i);
                        },
                        [promise](JobStatus status) {
                          Outcome outcome;
                          outcome.status = status;
                          promise->set_value(outcome);
                        },
                        static_cast<std::size_t>(i % 3)});
  }
  for (auto& result : results) EXPECT_EQ(wait_for(std::move(result)).status, JobStatus::done);
  std::vector<int> in_order(12);
  for (int i = 0; i < 12; ++i) in_order[i] = i;
  EXPECT_EQ(started, in_order);
}

// Jobs queued past the deadline end `overdue` without running, long before
// the job ahead of them is done, and count as unavailable; the pool goes on.
TEST(ConnectionPoolTest, AJobQueuedPastTheDeadlineEndsOverdueWithoutRunning) {
  ConnectionPoolSettings settings = settings_for(1);
  settings.queue_deadline = 300ms;
  Gauge waiting;
  Counter unavailable;
  LogLines log;
  ConnectionPool pool(settings, log.sink(), {nullptr, &waiting, nullptr, &unavailable});
  std::future<Outcome> slow = submit_statement(pool, "SELECT pg_sleep(2)");
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome>> behind;
  for (int i = 0; i < 3; ++i) behind.push_back(submit_statement(pool, "SELECT 1"));
  for (auto& job : behind) {
    Outcome outcome = wait_for(std::move(job));
    EXPECT_EQ(outcome.status, JobStatus::overdue);
    EXPECT_FALSE(outcome.ran);
  }
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(waiting.value(), 0);
  EXPECT_EQ(unavailable.value(), 3u);
  EXPECT_EQ(wait_for(std::move(slow)).status, JobStatus::done);
  Outcome after = wait_for(submit_statement(pool, "SELECT 1"));
  EXPECT_EQ(after.status, JobStatus::done);
  EXPECT_TRUE(after.result.ok()) << after.result.error;
  EXPECT_TRUE(log.lines().empty());
}

// A stop: past the closing time no queued or new job starts (each ends
// `closed`), the running one finishes; cut_running then ends a job stuck in
// the database at once, with no line about a lost link.
TEST(ConnectionPoolTest, AClosedPoolStartsNoJobAndCutsTheRunningOnesForAStop) {
  ConnectionPoolSettings settings = settings_for(1);
  settings.statement_timeout = 30s;
  LogLines log;
  ConnectionPool pool(settings, log.sink());
  std::future<Outcome> running = submit_statement(pool, "SELECT pg_sleep(0.8)");
  std::vector<std::future<Outcome>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(submit_statement(pool, "SELECT 1"));
  pool.close_at(std::chrono::steady_clock::now() + 200ms);
  for (auto& job : queued) {
    Outcome outcome = wait_for(std::move(job));
    EXPECT_EQ(outcome.status, JobStatus::closed);
    EXPECT_FALSE(outcome.ran);
  }
  EXPECT_EQ(wait_for(submit_statement(pool, "SELECT 1")).status, JobStatus::closed);
  EXPECT_EQ(wait_for(std::move(running)).status, JobStatus::done);

  ConnectionPoolSettings open_settings = settings_for(1);
  open_settings.statement_timeout = 30s;
  ConnectionPool stopping(open_settings, log.sink());
  std::future<Outcome> stuck = submit_statement(stopping, "SELECT pg_sleep(20)");
  std::this_thread::sleep_for(300ms);  // under way in the database
  const auto cut = std::chrono::steady_clock::now();
  stopping.cut_running();
  Outcome outcome = wait_for(std::move(stuck));
  EXPECT_EQ(outcome.status, JobStatus::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 3s);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
}  // namespace strov::pg
