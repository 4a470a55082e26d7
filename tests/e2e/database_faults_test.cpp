// The server when its database fails: stopped under load (503 with a retry
// hint, the ping still answered, back without a restart, one log line each
// way), a standby promoted under load of saves (taken over without a restart,
// no acknowledged save lost with a synchronous standby), and a database it
// cannot open at start-up (one fatal line without the password, exit 101).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"
#include "support/api_client.h"
#include "support/cutting_proxy.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/shared_postgres.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = R"({"error":"storage unavailable, try again"})";
constexpr int kFatalStatus = 101;

// One request on a fresh connection, waiting longer than the server's
// 5-second statement timeout, so a slow answer is measured, not cut short.
HttpResponse call(std::uint16_t port, std::string_view method, std::string_view target,
                  std::optional<std::string_view> body = std::nullopt,
                  std::optional<std::string_view> cookie = std::nullopt) {
  RawConnection connection = RawConnection::connect(port);
  connection.send(api_request(method, target, body, cookie));
  return connection.read_response(method == "HEAD", 20s);
}

std::size_t lines_containing(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Requests in a loop on a few connections until stopped: how long the
// slowest took and every status seen, and whether any went unanswered.
class Load {
 public:
  Load(std::uint16_t port, std::string cookie) {
    for (int i = 0; i < 3; ++i) {
      threads_.emplace_back([this, port, cookie, i] {
        for (int n = 0; !stop_; ++n) {
          const Clock::time_point sent = Clock::now();
          try {
            HttpResponse reply = i == 0   ? call(port, "PUT", "/api/world", "{\"n\":" + std::to_string(n) + "}", cookie)
                                 : i == 1 ? call(port, "GET", "/api/world", std::nullopt, cookie)
                                          : call(port, "GET", "/api/me", std::nullopt, cookie);
            record(reply.status, Clock::now() - sent);
          } catch (const std::runtime_error&) {
            record(0, Clock::now() - sent);
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }
  }
  ~Load() { finish(); }
  void finish() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::set<int> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  Clock::duration slowest() const {
    std::lock_guard lock(mutex_);
    return slowest_;
  }

 private:
  void record(int status, Clock::duration took) {
    std::lock_guard lock(mutex_);
    statuses_.insert(status);
    slowest_ = std::max(slowest_, took);
  }
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::set<int> statuses_;
  Clock::duration slowest_{};
  std::vector<std::thread> threads_;
};

struct Probe {
  std::string what;
  std::string method;
  std::string target;
  std::optional<std::string> body;
  bool signed_in;
};

TEST(DatabaseFaults, AStoppedDatabaseIsA503UntilItIsBackWithNoRestart) {
  PostgresServer database;
  MeteredServer metered({.database_url = database.connection_string()});
  TestServer& server = metered.server;
  const pid_t pid = server.process->pid();
  HttpResponse created = call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12"));
  ASSERT_EQ(created.status, 200);
  const std::string cookie = session_cookie_of(created);
  ASSERT_EQ(call(server.port, "PUT", "/api/world", "[1]", cookie).status, 200);
  // The pool's figures: its links, and each query timed under its kind.
  const Samples before = scrape_samples(metered.metrics_port);
  EXPECT_GE(sample(before, "orvex_strov_database_connections_up"), 1);
  for (const char* kind : {"rate", "signup", "world_save"}) {
    EXPECT_GE(sample(before, std::string("orvex_strov_database_query_duration_seconds_count{kind=\"") + kind + "\"}"),
              1)
        << kind;
  }
  EXPECT_EQ(sample(before, "orvex_strov_database_unavailable_total"), 0);

  Load load(server.port, cookie);
  std::this_thread::sleep_for(300ms);
  database.stop();
  const Clock::time_point stopped = Clock::now();

  // A session the database confirmed within the last second may still be
  // taken without it; after that it needs the database too.
  for (HttpResponse who;;) {
    who = call(server.port, "GET", "/api/me", std::nullopt, cookie);
    if (who.status != 200) break;
    ASSERT_EQ(who.body, R"({"user":"alice"})");
    ASSERT_LT(Clock::now() - stopped, 1500ms) << "a session taken without the database for too long";
    std::this_thread::sleep_for(50ms);
  }
  const Probe probes[] = {
      {"who am I", "GET", "/api/me", std::nullopt, true},
      {"save", "PUT", "/api/world", "[2]", true},
      {"read", "GET", "/api/world", std::nullopt, true},
      {"signup", "POST", "/api/signup", credentials_body("bob", "pw12"), false},
      {"login", "POST", "/api/login", credentials_body("alice", "pw12"), false},
  };
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.what);
    const Clock::time_point sent = Clock::now();
    HttpResponse reply = call(server.port, probe.method, probe.target, probe.body,
                              probe.signed_in ? std::optional<std::string_view>(cookie) : std::nullopt);
    EXPECT_LT(Clock::now() - sent, 5s);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, kUnavailable);
    EXPECT_EQ(reply.header("Retry-After"), "1");
    EXPECT_FALSE(reply.header("Set-Cookie"));
  }
  EXPECT_EQ(call(server.port, "GET", "/api/ping").status, 200);

  database.start();
  const Clock::time_point restarted = Clock::now();
  HttpResponse saved;
  while (Clock::now() - restarted < 15s) {
    saved = call(server.port, "PUT", "/api/world", "[3]", cookie);
    if (saved.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(saved.status, 200);
  load.finish();  // its saves would replace the one read back here
  EXPECT_EQ(call(server.port, "PUT", "/api/world", "[4]", cookie).status, 200);
  EXPECT_EQ(call(server.port, "GET", "/api/world", std::nullopt, cookie).body, "[4]");
  EXPECT_EQ(call(server.port, "POST", "/api/signup", credentials_body("bob", "pw12")).status, 200);
  EXPECT_EQ(call(server.port, "POST", "/api/login", credentials_body("alice", "pw12")).status, 200);

  EXPECT_EQ(load.statuses(), (std::set<int>{200, 503}));
  EXPECT_LT(load.slowest(), 6s);
  EXPECT_EQ(server.process->pid(), pid);
  EXPECT_FALSE(server.process->wait_exit(0ms)) << server.process->stderr_text();
  const std::string log = server.process->stderr_text();
  EXPECT_EQ(lines_containing(log, "database link lost"), 1u) << log;
  EXPECT_EQ(lines_containing(log, "database link regained"), 1u) << log;
  EXPECT_EQ(log.find(PostgresServer::kPassword), std::string::npos) << log;
  // At least the five probes met the database away.
  EXPECT_GE(sample(scrape_samples(metered.metrics_port), "orvex_strov_database_unavailable_total"), 5);
}

// When a libpq connection to `conninfo` first opens, tried every few
// milliseconds from construction on: the moment the database accepts
// connections, as any client can tell.
class FirstAcceptance {
 public:
  explicit FirstAcceptance(std::string conninfo)
      : thread_([this, conninfo = std::move(conninfo)] {
          while (!stop_) {
            if (pg::connect_database(conninfo, 2s).connection) {
              std::lock_guard lock(mutex_);
              at_ = Clock::now();
              return;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~FirstAcceptance() {
    stop_ = true;
    thread_.join();
  }
  std::optional<Clock::time_point> at() {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Clock::time_point> at_;
  std::thread thread_;
};

// The database away for long enough that a growing back-off would have
// grown, then back: the first save after it accepts connections again is
// answered without waiting for any schedule of the server's (well within
// half a second; the figure is printed).
TEST(DatabaseFaults, SavesAreAnsweredSoonAfterTheDatabaseAcceptsConnectionsAgain) {
  PostgresServer database;
  TestServer server({.database_url = database.connection_string()});
  HttpResponse created = call(server.port, "POST", "/api/signup", credentials_body("quick", "pw12"));
  ASSERT_EQ(created.status, 200);
  const std::string cookie = session_cookie_of(created);
  ASSERT_EQ(call(server.port, "PUT", "/api/world", "[1]", cookie).status, 200);

  database.stop();
  const Clock::time_point stopped = Clock::now();
  while (Clock::now() - stopped < 4s) {
    EXPECT_EQ(call(server.port, "PUT", "/api/world", "[2]", cookie).status, 503);
    std::this_thread::sleep_for(20ms);
  }
  std::optional<Clock::time_point> accepting;
  HttpResponse saved;
  Clock::time_point answered;
  {
    FirstAcceptance acceptance(database.connection_string());
    database.start();
    for (const Clock::time_point started = Clock::now(); Clock::now() - started < 15s;) {
      saved = call(server.port, "PUT", "/api/world", "[3]", cookie);
      answered = Clock::now();
      if (saved.status == 200) break;
      std::this_thread::sleep_for(5ms);
    }
    accepting = acceptance.at();
  }
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(accepting);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(answered - *accepting);
  std::printf("first save answered %lld ms after the database accepted connections\n",
              static_cast<long long>(gap.count()));
  EXPECT_LT(gap, 500ms);
  EXPECT_EQ(call(server.port, "GET", "/api/world", std::nullopt, cookie).body, "[3]");
}

// Players save in turn; the primary stops mid-load and the standby is
// promoted. With the standby synchronous, each player's world is then the
// last save answered 200, or a later one whose answer was a failure (it may
// have committed before the stop); saves are answered again soon after the
// promotion, by the same server process.
TEST(DatabaseFaults, APromotedStandbyTakesTheSavesWithNoRestartAndNoAcknowledgedSaveLost) {
  PostgresServer primary;
  PostgresServer standby(StandbyOf{primary});
  primary.require_synchronous_standby();
  TestServer server({.database_url = read_write_url(primary, standby)});
  const pid_t pid = server.process->pid();

  constexpr int kPlayers = 4;
  std::vector<std::string> cookies;
  for (const std::string name : {"p0", "p1", "p2", "p3", "probe"}) {
    HttpResponse created = call(server.port, "POST", "/api/signup", credentials_body(name, "pw12"));
    ASSERT_EQ(created.status, 200) << created.body;
    cookies.push_back(session_cookie_of(created));
  }
  struct Player {
    std::string acknowledged;
    std::vector<std::string> failed_since;  // saves after it not answered 200
    int saves = 0;
  };
  std::vector<Player> players(kPlayers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPlayers; ++i) {
    threads.emplace_back([&, i] {
      Player& player = players[i];
      for (int n = 0; !stop; ++n) {
        const std::string document = "{\"player\":" + std::to_string(i) + ",\"save\":" + std::to_string(n) + "}";
        int status = 0;
        try {
          status = call(server.port, "PUT", "/api/world", document, cookies[i]).status;
        } catch (const std::runtime_error&) {
        }
        if (status == 200) {
          player.acknowledged = document;
          player.failed_since.clear();
          ++player.saves;
        } else {
          player.failed_since.push_back(document);
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(800ms);
  primary.stop();
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (std::thread& thread : threads) thread.join();

  standby.promote();
  const Clock::time_point promoted = Clock::now();
  HttpResponse probe;
  while (Clock::now() - promoted < 15s) {
    probe = call(server.port, "PUT", "/api/world", "{\"probe\":1}", cookies[kPlayers]);
    if (probe.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - promoted);
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_LT(gap, 10s);
  std::printf("saves answered again %lld ms after the promotion\n", static_cast<long long>(gap.count()));

  for (int i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(i);
    const Player& player = players[i];
    ASSERT_GT(player.saves, 0);
    HttpResponse stored = call(server.port, "GET", "/api/world", std::nullopt, cookies[i]);
    EXPECT_EQ(stored.status, 200);
    const bool acknowledged = stored.body == player.acknowledged;
    const bool unanswered_one = !player.failed_since.empty() && stored.body == player.failed_since.front();
    EXPECT_TRUE(acknowledged || unanswered_one) << stored.body << ", last acknowledged " << player.acknowledged;
    EXPECT_EQ(call(server.port, "PUT", "/api/world", "\"after\"", cookies[i]).status, 200);
    EXPECT_EQ(call(server.port, "GET", "/api/world", std::nullopt, cookies[i]).body, "\"after\"");
  }
  EXPECT_EQ(server.process->pid(), pid);
  EXPECT_FALSE(server.process->wait_exit(0ms)) << server.process->stderr_text();
  const std::string log = server.process->stderr_text();
  EXPECT_EQ(lines_containing(log, "database link lost"), 1u) << log;
  EXPECT_EQ(lines_containing(log, "database link regained"), 1u) << log;
}

// A response from `port` other than 503, asked again until `within` has passed.
HttpResponse once_available(std::uint16_t port, std::string_view method, std::string_view target,
                            std::optional<std::string_view> cookie, Clock::duration within = 15s) {
  const Clock::time_point start = Clock::now();
  HttpResponse reply;
  do {
    reply = call(port, method, target, std::nullopt, cookie);
    if (reply.status != 503) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() - start < within);
  return reply;
}

// A server whose link went and came back takes nothing it confirmed before
// for longer than it would have: a logout on another still ends the session
// there within a second.
TEST(DatabaseFaults, AfterTheLinkCameBackALogoutElsewhereStillEndsTheSessionWithinASecond) {
  PostgresServer database;
  TestServer first({.database_url = database.connection_string()});
  TestServer second({.database_url = database.connection_string()});
  const std::string cookie = session_cookie_of(call(first.port, "POST", "/api/signup", credentials_body("ann", "pw12")));
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(call(second.port, "GET", "/api/me", std::nullopt, cookie).status, 200);

  database.stop();
  database.start();
  ASSERT_EQ(once_available(first.port, "GET", "/api/me", cookie).status, 200);
  ASSERT_EQ(once_available(second.port, "GET", "/api/me", cookie).status, 200);

  // The first statement on a link that broke while idle may fail (a 503)
  // before the server knows to reconnect.
  Clock::time_point logout_sent;
  HttpResponse out;
  for (int attempt = 0; attempt < 50 && out.status != 200; ++attempt) {
    logout_sent = Clock::now();
    out = call(first.port, "POST", "/api/logout", std::nullopt, cookie);
    if (out.status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(out.status, 200) << out.body;
  HttpResponse last;
  while (Clock::now() - logout_sent < 1500ms) {
    last = call(second.port, "GET", "/api/me", std::nullopt, cookie);
    if (last.status == 401) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(last.status, 401) << last.body;
  EXPECT_LT(Clock::now() - logout_sent, 1500ms);
}

// A save whose link breaks under it. Cut before the save reached the
// database, nothing was stored and the answer is 503; cut when the answer to
// its commit was due, it was stored, and the server, once a link is back,
// finds the save's version there and answers 200 with that ETag, for a plain
// save and an If-Match one alike, also when the database stays out of reach
// for longer than other requests wait for it (a failover's seconds).
TEST(DatabaseFaults, ASaveWhoseLinkBreaksIsAnsweredByWhatTheDatabaseHolds) {
  struct Case {
    std::string_view what;
    CuttingProxy::Cut cut;
    bool if_match;
    std::chrono::milliseconds away = 0ms;  // the database out of reach after the cut, as in a failover
  };
  const Case cases[] = {
      {"cut before the save", CuttingProxy::Cut::before_the_marked_bytes, false},
      {"cut before the answer to its commit", CuttingProxy::Cut::before_their_answer, false},
      {"an If-Match save, cut before it", CuttingProxy::Cut::before_the_marked_bytes, true},
      {"an If-Match save, cut before the answer to its commit", CuttingProxy::Cut::before_their_answer, true},
      // Longer than the pool's queue deadline of 3 s.
      {"cut before the answer to its commit, then 5 s away", CuttingProxy::Cut::before_their_answer, false, 5s},
      {"cut before the save, then 5 s away", CuttingProxy::Cut::before_the_marked_bytes, false, 5s},
  };
  static int n = 0;  // a fresh database for each case, run again or not
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string database = "cut_save_" + std::to_string(++n);
    shared_postgres().create_database(database);
    const std::string marked = "{\"save\":\"cut here " + std::to_string(n) + "\"}";
    CuttingProxy proxy(shared_postgres().port(), marked, c.cut, c.away);
    MeteredServer metered({.database_url = "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " dbname=" +
                                           database + " user=" + std::string(PostgresServer::kRole) +
                                           " password=" + std::string(PostgresServer::kPassword)});
    const TestServer& server = metered.server;
    const std::string cookie =
        session_cookie_of(call(server.port, "POST", "/api/signup", credentials_body("cut", "pw12")));
    ASSERT_FALSE(cookie.empty());
    const HttpResponse first = call(server.port, "PUT", "/api/world", "[0]", cookie);
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.header("ETag"));

    RawConnection connection = RawConnection::connect(server.port);
    connection.send(
        api_request("PUT", "/api/world", marked, cookie, c.if_match ? "If-Match: " + *first.header("ETag") + "\r\n" : ""));
    const HttpResponse put = connection.read_response(false, 20s);
    EXPECT_TRUE(proxy.cut());

    const HttpResponse stored = once_available(server.port, "GET", "/api/world", cookie);
    ASSERT_EQ(stored.status, 200);
    if (c.cut == CuttingProxy::Cut::before_their_answer) {
      EXPECT_EQ(stored.body, marked);
      EXPECT_EQ(put.status, 200) << put.body;
      EXPECT_EQ(put.header("ETag"), stored.header("ETag"));
    } else {
      EXPECT_EQ(stored.body, "[0]");
      EXPECT_EQ(put.status, 503);
      EXPECT_EQ(put.body, kUnavailable);
    }
    // A save found stored is no failed save; one that was not is.
    EXPECT_EQ(sample(scrape_samples(metered.metrics_port), "orvex_strov_world_save_failures_total"),
              put.status == 200 ? 0 : 1);
    EXPECT_EQ(call(server.port, "PUT", "/api/world", "[9]", cookie).status, 200);
  }
}

// The backends of the HTTP threads' own links for world reads, which name
// themselves so in the activity view.
std::vector<int> read_link_backends(pg::Connection& admin) {
  const pg::StatementResult found = pg::run_statement(
      admin, "SELECT pid FROM pg_stat_activity WHERE application_name = 'orvex-strov world reads'");
  std::vector<int> pids;
  for (const pg::Row& row : found.rows) pids.push_back(static_cast<int>(pg::field_as_int(row[0]).value_or(0)));
  return pids;
}

// Reads on fresh connections (so on every HTTP thread) until the read links
// stop growing in number for a second; each must answer `body`.
std::vector<int> warm_read_links(std::uint16_t port, const std::string& cookie, const std::string& body,
                                 pg::Connection& admin) {
  std::vector<int> links;
  Clock::time_point grew = Clock::now();
  for (const Clock::time_point start = Clock::now(); Clock::now() - start < 15s;) {
    const HttpResponse read = call(port, "GET", "/api/world", std::nullopt, cookie);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, body);
    std::vector<int> now = read_link_backends(admin);
    if (now.size() > links.size()) {
      links = std::move(now);
      grew = Clock::now();
    } else if (!links.empty() && Clock::now() - grew > 1s) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return links;
}

// A world read whose link goes under it (its session ended by the
// database, as a restart or an operator would) is read again the pool's
// way: every read is answered from the database, none 503; and the links
// come back.
TEST(DatabaseFaults, AWorldReadWhoseLinkIsEndedUnderItIsReadAgainThePoolsWay) {
  PostgresServer database;
  TestServer server({.database_url = database.connection_string()});
  const std::string cookie =
      session_cookie_of(call(server.port, "POST", "/api/signup", credentials_body("reader", "pw12")));
  ASSERT_EQ(call(server.port, "PUT", "/api/world", "[7]", cookie).status, 200);
  pg::Connection admin = *pg::connect_database(database.connection_string()).connection;
  ASSERT_FALSE(warm_read_links(server.port, cookie, "[7]", admin).empty());

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::multiset<std::string> answers;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Kept-alive connections: their reads stay on one HTTP thread's links.
      RawConnection connection = RawConnection::connect(server.port);
      while (!stop) {
        connection.send(api_request("GET", "/api/world", std::nullopt, cookie));
        const HttpResponse read = connection.read_response(false, 20s);
        std::lock_guard lock(mutex);
        answers.insert(std::to_string(read.status) + " " + read.body);
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(pg::run_statement(admin,
                                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                  " WHERE application_name = 'orvex-strov world reads'")
                    .ok());
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(answers.size(), 20u);
  EXPECT_EQ(answers.count("200 [7]"), answers.size()) << *answers.rbegin();
  EXPECT_FALSE(warm_read_links(server.port, cookie, "[7]", admin).empty());
}

// A database that goes silent under the read links (their backends
// stopped, as a hung host would be): each read on them is answered 503 with
// a retry hint once its statement is overdue, not left waiting; the rest
// are answered as ever, and once the database answers again, so are all.
TEST(DatabaseFaults, AWorldReadOnASilentLinkIsAnswered503AndReadsGoOnAfter) {
  PostgresServer database;
  MeteredServer metered({.database_url = database.connection_string()});
  const TestServer& server = metered.server;
  const std::string cookie =
      session_cookie_of(call(server.port, "POST", "/api/signup", credentials_body("reader", "pw12")));
  ASSERT_EQ(call(server.port, "PUT", "/api/world", "[8]", cookie).status, 200);
  pg::Connection admin = *pg::connect_database(database.connection_string()).connection;
  const std::vector<int> links = warm_read_links(server.port, cookie, "[8]", admin);
  ASSERT_FALSE(links.empty());
  const double unavailable_before = sample(scrape_samples(metered.metrics_port), "orvex_strov_database_unavailable_total");

  for (int pid : links) ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
  std::vector<RawConnection> reads;
  for (int i = 0; i < 10; ++i) {
    reads.push_back(RawConnection::connect(server.port));
    reads.back().send(api_request("GET", "/api/world", std::nullopt, cookie));
  }
  int refused = 0;
  for (RawConnection& read : reads) {
    const HttpResponse reply = read.read_response(false, 20s);
    if (reply.status == 503) {
      ++refused;
      EXPECT_EQ(reply.body, kUnavailable);
      EXPECT_EQ(reply.header("Retry-After"), "1");
    } else {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "[8]");
    }
  }
  for (int pid : links) ::kill(pid, SIGCONT);
  EXPECT_GE(refused, 1);
  EXPECT_GE(sample(scrape_samples(metered.metrics_port), "orvex_strov_database_unavailable_total"),
            unavailable_before + refused);
  for (int i = 0; i < 10; ++i) {
    const HttpResponse read = once_available(server.port, "GET", "/api/world", cookie);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "[8]");
  }
}

TEST(DatabaseFaults, StartUpRefusesADatabaseItCannotOpen) {
  const std::string port = std::to_string(shared_postgres().port());
  const std::string nobody_listens = std::to_string(free_loopback_port());
  struct Case {
    std::string what;
    std::string url;
    std::vector<std::string> secrets;  // none of them, not even a part, may show
  };
  const Case cases[] = {
      {"a URL that is no URL", "postgresql://strov_test:url-secret-51@127.0.0.1:notaport/strov_test", {"url-secret-51"}},
      {"a key libpq does not know", "host=127.0.0.1 password=key-secret-52 colour=blue", {"key-secret-52"}},
      {"a wrong password",
       "host=127.0.0.1 port=" + port + " dbname=strov_test user=strov_test password=wrong-secret-53",
       {"wrong-secret-53"}},
      {"a database that is not there",
       "host=127.0.0.1 port=" + port + " dbname=no_such_db user=strov_test password=" +
           std::string(PostgresServer::kPassword),
       {std::string(PostgresServer::kPassword)}},
      {"a host where nobody listens",
       "host=127.0.0.1 port=" + nobody_listens + " dbname=strov_test user=strov_test password=gone-secret-54",
       {"gone-secret-54"}},
      {"a URI password with an unencoded @",
       "postgresql://strov_test:head-55@tail-secret-55@127.0.0.1:" + port + "/strov_test",
       {"head-55", "tail-secret-55"}},
      {"a URI password with an unencoded /",
       "postgresql://strov_test:head-56/tail-secret-56@127.0.0.1:" + port + "/strov_test",
       {"head-56", "tail-secret-56"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ServerEnv env{"data", "127.0.0.1:0", dir.path};
    env.extra_env.push_back("STROV_DATABASE_URL=" + c.url);
    ServerProcess process(env);
    ASSERT_EQ(process.wait_exit(20s), kFatalStatus) << process.stderr_text();
    const std::string report = process.stderr_text();
    const std::string prefix = "orvex-strov: fatal: can't open database: ";
    EXPECT_TRUE(report.starts_with(prefix)) << report;
    EXPECT_GT(report.size(), prefix.size() + 1) << report;
    EXPECT_EQ(report.find('\n'), report.size() - 1) << "one line: " << report;
    for (const std::string& secret : c.secrets) EXPECT_EQ(report.find(secret), std::string::npos) << report;
    EXPECT_EQ(process.stdout_text(), "");
    EXPECT_FALSE(fs::exists(dir.path / "data"));
  }
}

// Another server mid-migration (here: a session holding the migration lock):
// a start says so in one line before anything else and waits, then comes
// up as soon as the lock is let go. (Its deadline is in the schema tests.)
TEST(DatabaseFaults, StartUpSaysItWaitsForAnotherServersMigrationAndGoesOnAfterIt) {
  const std::string url = fresh_database_url();
  pg::Connected holder = pg::connect_database(url);
  ASSERT_TRUE(holder.connection) << holder.error;
  ASSERT_TRUE(pg::run_statement(*holder.connection, "SELECT pg_advisory_lock(495940350838)").ok());
  TempDir dir;
  ServerEnv env{"data", "127.0.0.1:0", dir.path};
  env.extra_env.push_back("STROV_DATABASE_URL=" + url);
  ServerProcess process(env);
  const std::string waiting = process.stderr_lines(1, 20s);
  EXPECT_EQ(waiting, "waiting up to 60 s for another server's schema migration\n");
  EXPECT_FALSE(process.wait_for_banner(1s)) << "served before the migration lock was free";
  ASSERT_TRUE(pg::run_statement(*holder.connection, "SELECT pg_advisory_unlock(495940350838)").ok());
  EXPECT_TRUE(process.wait_for_banner(20s)) << process.stderr_text();
  EXPECT_EQ(lines_containing(process.stderr_text(), "schema migration"), 1u);
}

}  // namespace
}  // namespace strov::test
