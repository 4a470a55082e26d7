// Several servers on one database behave as one: an account, a session, a
// client's attempt budget and a world made on one are the same on the
// other, a logout on one ends the session on the other within a second, and
// behind nginx a server killed mid-load loses no save it acknowledged.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/wall_clock.h"
#include "pg/connection.h"
#include "pg/statement.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/nginx_proxy.h"
#include "support/server_process.h"
#include "support/shared_postgres.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kTaken = R"({"error":"that name is taken"})";
constexpr std::string_view kSlowDown = R"({"error":"slow down a little"})";

// Two servers on one fresh database.
struct TwoServers {
  std::string url = fresh_database_url();
  TestServer first{{.database_url = url}};
  TestServer second{{.database_url = url}};
};

HttpResponse signup(std::uint16_t port, std::string_view user) {
  return api_call(port, "POST", "/api/signup", credentials_body(user, "pw12"));
}
HttpResponse login(std::uint16_t port, std::string_view user) {
  return api_call(port, "POST", "/api/login", credentials_body(user, "pw12"));
}
HttpResponse me(std::uint16_t port, std::string_view cookie) {
  return api_call(port, "GET", "/api/me", std::nullopt, cookie);
}
HttpResponse get_world(std::uint16_t port, std::string_view cookie) {
  return api_call(port, "GET", "/api/world", std::nullopt, cookie);
}
HttpResponse put_world(std::uint16_t port, std::string_view cookie, std::string_view document) {
  return api_call(port, "PUT", "/api/world", document, cookie);
}

TEST(SeveralServers, AnAccountAndItsSessionsAreTheSameOnBoth) {
  TwoServers servers;
  const std::uint16_t one = servers.first.port;
  const std::uint16_t other = servers.second.port;
  HttpResponse created = signup(one, "alice");
  ASSERT_EQ(created.status, 200) << created.body;

  HttpResponse again = signup(other, "Alice");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, kTaken);
  EXPECT_FALSE(again.header("Set-Cookie"));

  // A session opened on either is valid on both.
  const std::string from_signup = session_cookie_of(created);
  HttpResponse logged_in = login(other, "alice");
  ASSERT_EQ(logged_in.status, 200) << logged_in.body;
  const std::string from_login = session_cookie_of(logged_in);
  for (const std::string& cookie : {from_signup, from_login}) {
    for (std::uint16_t port : {one, other}) {
      HttpResponse who = me(port, cookie);
      EXPECT_EQ(who.status, 200) << port;
      EXPECT_EQ(who.body, R"({"user":"alice"})");
    }
  }
  EXPECT_EQ(login(one, "bob").status, 401);
}

// The other server confirmed the session a moment before the logout, so it
// holds it as fresh as it ever can; it must still refuse it within 1 s.
TEST(SeveralServers, ALogoutOnOneEndsTheSessionOnTheOtherWithinASecond) {
  TwoServers servers;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string cookie = session_cookie_of(round == 0 ? signup(servers.first.port, "carol")
                                                            : login(servers.first.port, "carol"));
    ASSERT_FALSE(cookie.empty());
    ASSERT_EQ(me(servers.second.port, cookie).status, 200);

    const Clock::time_point logout_sent = Clock::now();
    ASSERT_EQ(api_call(servers.first.port, "POST", "/api/logout", std::nullopt, cookie).status, 200);
    EXPECT_EQ(me(servers.first.port, cookie).body, kNotSignedIn);
    HttpResponse last;
    while (Clock::now() - logout_sent < 1500ms) {
      last = me(servers.second.port, cookie);
      if (last.status == 401) break;
      ASSERT_EQ(last.status, 200) << last.body;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(last.status, 401);
    EXPECT_EQ(last.body, kNotSignedIn);
    EXPECT_LT(Clock::now() - logout_sent, 1500ms);
  }
}

// A write is no read: once a change that ends a session is answered on
// one server, the other refuses that session's save, password change and
// delete at once, though its cache confirmed the session a moment before.
// Each case is a client of its own, so that their attempts fit in a budget.
TEST(SeveralServers, NoWriteOnTheOtherOnceASessionEndedOnOne) {
  struct Case {
    const char* what;
    std::string_view path;  // answered on the first server
    std::optional<std::string_view> body;
    bool by_sibling;  // sent with another session of the account, which stays
  };
  const Case cases[] = {
      {"logout", "/api/logout", std::nullopt, false},
      {"sign out everywhere", "/api/logout-all", std::nullopt, false},
      {"sign out everywhere from another session", "/api/logout-all", std::nullopt, true},
      {"password change from another session", "/api/password", R"({"pass":"pw12","new":"pw12"})", true},
  };
  TwoServers servers;
  ASSERT_EQ(signup(servers.first.port, "erin").status, 200);
  int client = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "127.0.0." + std::to_string(client++);
    auto call = [&source](std::uint16_t port, std::string_view method, std::string_view path,
                          std::optional<std::string_view> body, std::optional<std::string_view> cookie) {
      RawConnection connection = RawConnection::connect_from(source, port);
      connection.send(api_request(method, path, body, cookie));
      return connection.read_response();
    };
    const std::string login_body = credentials_body("erin", "pw12");
    const std::string cookie = session_cookie_of(call(servers.first.port, "POST", "/api/login", login_body, {}));
    const std::string sibling = session_cookie_of(call(servers.first.port, "POST", "/api/login", login_body, {}));
    ASSERT_FALSE(cookie.empty() || sibling.empty());
    ASSERT_EQ(me(servers.second.port, cookie).status, 200);
    ASSERT_EQ(put_world(servers.second.port, cookie, "[1]").status, 200);

    HttpResponse ended = call(servers.first.port, "POST", c.path, c.body, c.by_sibling ? sibling : cookie);
    ASSERT_EQ(ended.status, 200) << ended.body;
    for (std::string_view path : {"/api/password", "/api/account/delete"}) {
      HttpResponse refused = call(servers.second.port, "POST", path, R"({"pass":"pw12","new":"pw12"})", cookie);
      EXPECT_EQ(refused.status, 401) << path;
      EXPECT_EQ(refused.body, kNotSignedIn) << path;
    }
    HttpResponse refused = put_world(servers.second.port, cookie, "[2]");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kNotSignedIn);
    // Nothing was stored: the account's world is the one saved before.
    const std::string reader = session_cookie_of(call(servers.second.port, "POST", "/api/login", login_body, {}));
    EXPECT_EQ(get_world(servers.first.port, reader).body, "[1]");
  }
}

// A delete answered on one server: the account's every session is refused
// writes on the other at once, and the name is free there.
TEST(SeveralServers, ADeleteOnOneRefusesEverySessionsWritesOnTheOther) {
  TwoServers servers;
  const std::string cookie = session_cookie_of(signup(servers.first.port, "fay"));
  const std::string other = session_cookie_of(login(servers.second.port, "fay"));
  ASSERT_EQ(put_world(servers.second.port, other, "[1]").status, 200);
  ASSERT_EQ(me(servers.second.port, cookie).status, 200);

  HttpResponse deleted = api_call(servers.first.port, "POST", "/api/account/delete", R"({"pass":"pw12"})", cookie);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  for (const std::string& session : {cookie, other}) {
    EXPECT_EQ(put_world(servers.second.port, session, "[2]").body, kNotSignedIn);
  }
  const std::string next_owner = session_cookie_of(signup(servers.second.port, "fay"));
  ASSERT_FALSE(next_owner.empty());
  EXPECT_EQ(get_world(servers.first.port, next_owner).status, 404);
}

TEST(SeveralServers, AClientsTwentyAttemptsAMinuteAreOneBudgetOverBoth) {
  TwoServers servers;
  // The attempts must all fall in one clock minute.
  if (const std::int64_t second = unix_seconds_now() % 60; second >= 45) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
  for (int i = 0; i < 20; ++i) {
    const std::uint16_t port = i % 2 == 0 ? servers.first.port : servers.second.port;
    EXPECT_EQ(api_call(port, "POST", i % 3 == 0 ? "/api/signup" : "/api/login", "{}").status, 400) << i;
  }
  for (std::uint16_t port : {servers.first.port, servers.second.port}) {
    HttpResponse refused = signup(port, "dave");
    EXPECT_EQ(refused.status, 429) << port;
    EXPECT_EQ(refused.body, kSlowDown);
  }
  // Another client's budget is its own, on either server.
  RawConnection other_client = RawConnection::connect_from("127.0.0.2", servers.second.port);
  other_client.send(api_request("POST", "/api/signup", credentials_body("dave", "pw12")));
  EXPECT_EQ(other_client.read_response().status, 200);
}

TEST(SeveralServers, ASaveOnOneIsWhatTheOtherReturnsByteForByte) {
  TwoServers servers;
  const std::string cookie = session_cookie_of(signup(servers.first.port, "erin"));
  // Characters of every UTF-8 length, escapes, white space kept as sent,
  // and a size past what fits in one page of the database.
  std::string document = " {\"name\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\", \"esc\": \"\\u0000\\\"\",\r\n\t\"pad\": [";
  for (int i = 0; i < 20000; ++i) document += std::to_string(i) + ", ";
  document += "0.10E+01]}\n";
  struct Step {
    std::uint16_t saved_on;
    std::uint16_t read_on;
    std::string document;
  };
  const Step steps[] = {
      {servers.first.port, servers.second.port, document},
      {servers.second.port, servers.first.port, "[]"},
      {servers.first.port, servers.second.port, "  \"\xC3\xA9\"  "},
  };
  for (const Step& step : steps) {
    ASSERT_EQ(put_world(step.saved_on, cookie, step.document).status, 200);
    HttpResponse read = get_world(step.read_on, cookie);
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == step.document) << read.body.size() << " bytes, not " << step.document.size();
  }
}

// A document of `bytes` bytes (at least 12) that says which save it was.
std::string numbered_document(int number, std::size_t bytes) {
  std::string document = "[";
  document += std::to_string(number);
  document += ",\"";
  document.append(bytes - std::min(bytes, document.size() + 2), 'x');
  document += "\"]";
  return document;
}

int number_of(const std::string& document) { return std::atoi(document.c_str() + 1); }

// Sizes either side of the bounds a GET reads by: tiny without a share of
// the buffer budget, larger with one, past the database's page, the largest.
constexpr std::size_t kReadSizes[] = {12, 4095, 4096, 4097, 70'000, 1 << 20, 4 << 20};

// A save answered on one server is what the other returns to a GET sent
// after the answer, at every size, at once: its session confirmed by its
// own cache (the GET then never reaches the request thread) and with the
// tag of the version before as If-None-Match, which must not get a 304.
TEST(SeveralServers, AGetOnTheOtherSeesEverySaveAnsweredBeforeIt) {
  TwoServers servers;
  const std::string cookie = session_cookie_of(signup(servers.first.port, "gina"));
  ASSERT_FALSE(cookie.empty());
  std::string held_tag;
  int number = 0;
  for (std::size_t size : kReadSizes) {
    for (auto [saved_on, read_on] : {std::pair{servers.first.port, servers.second.port},
                                     std::pair{servers.second.port, servers.first.port}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, read on " + std::to_string(read_on));
      ASSERT_EQ(me(read_on, cookie).status, 200);  // the reader's cache holds the session
      const std::string document = numbered_document(++number, size);
      HttpResponse saved = put_world(saved_on, cookie, document);
      ASSERT_EQ(saved.status, 200) << saved.body;
      RawConnection reader = RawConnection::connect(read_on);
      const std::string condition = held_tag.empty() ? "" : "If-None-Match: " + held_tag + "\r\n";
      reader.send(api_request("GET", "/api/world", std::nullopt, cookie, condition));
      HttpResponse read = reader.read_response();
      ASSERT_EQ(read.status, 200) << read.body.substr(0, 80);
      EXPECT_TRUE(read.body == document) << read.body.size() << " bytes, not " << document.size();
      EXPECT_EQ(read.header("ETag"), saved.header("ETag"));
      held_tag = read.header("ETag").value_or("");
      // The version now held is the stored one: a 304 with no body.
      RawConnection again = RawConnection::connect(read_on);
      again.send(api_request("GET", "/api/world", std::nullopt, cookie, "If-None-Match: " + held_tag + "\r\n"));
      HttpResponse unchanged = again.read_response();
      EXPECT_EQ(unchanged.status, 304);
      EXPECT_TRUE(unchanged.body.empty());
    }
  }
}

// Saves on one server while readers on the other GET all along: a GET
// sent after a save was answered returns that save or a later one, never an
// older, at every size, with several GETs in flight at once.
TEST(SeveralServers, GetsOnTheOtherNeverGoBackBeforeAnAnsweredSave) {
  TwoServers servers;
  const std::string cookie = session_cookie_of(signup(servers.first.port, "hugo"));
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(put_world(servers.first.port, cookie, numbered_document(0, 12)).status, 200);
  std::atomic<int> answered{0};
  std::atomic<bool> saving{true};
  auto read_along = [&](int reader) {
    int stale = 0, failed = 0, reads = 0;
    while (saving.load()) {
      const int floor = answered.load();
      HttpResponse read = get_world(servers.second.port, cookie);
      ++reads;
      if (read.status != 200) {
        ++failed;
      } else if (number_of(read.body) < floor) {
        ++stale;
      }
    }
    EXPECT_EQ(stale, 0) << "reader " << reader;
    EXPECT_EQ(failed, 0) << "reader " << reader;
    EXPECT_GT(reads, 0) << "reader " << reader;
  };
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) readers.emplace_back(read_along, reader);
  for (int number = 1; number <= 3 * static_cast<int>(std::size(kReadSizes)); ++number) {
    const std::size_t size = kReadSizes[static_cast<std::size_t>(number) % std::size(kReadSizes)];
    HttpResponse saved = put_world(servers.first.port, cookie, numbered_document(number, size));
    if (saved.status != 200) {
      ADD_FAILURE() << "save " << number << ": " << saved.status << " " << saved.body;
      break;  // the readers still stop and are joined
    }
    answered = number;
  }
  saving = false;
  for (std::thread& reader : readers) reader.join();
  // The reads went over the reader's own links (named so in the activity
  // view), not only the pool's way.
  pg::Connected admin = pg::connect_database(servers.url);
  ASSERT_TRUE(admin.connection) << admin.error;
  const pg::StatementResult links = pg::run_statement(
      *admin.connection, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'orvex-strov world reads'"
                         " AND datname = current_database()");
  ASSERT_TRUE(links.ok()) << links.error;
  EXPECT_GE(pg::field_as_int(links.rows.at(0).at(0)).value_or(0), 1);
}

// A document read from the database is sent from the query's own memory,
// and holds its size of the buffer budget while it goes out to a client
// that reads slowly, and nothing once it has gone.
TEST(SeveralServers, ADocumentReadFromTheDatabaseHoldsItsSizeOfTheBudgetUntilSent) {
  const std::string url = fresh_database_url();
  MeteredServer reader({.database_url = url});
  TestServer saver{{.database_url = url}};
  const std::string cookie = session_cookie_of(signup(saver.port, "ida"));
  ASSERT_FALSE(cookie.empty());
  const std::string held = "orvex_strov_buffer_budget_held_bytes";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string document = numbered_document(round, std::size_t{4} << 20);
    ASSERT_EQ(put_world(saver.port, cookie, document).status, 200);
    // A small window from the start keeps most of the reply in the server.
    RawConnection slow = RawConnection::connect(reader.server.port, "127.0.0.1", 4096);
    slow.send(api_request("GET", "/api/world", std::nullopt, cookie));
    const auto size = static_cast<double>(document.size());
    Samples during = scrape_until(reader.metrics_port, [&](const Samples& s) { return sample(s, held) == size; });
    EXPECT_EQ(sample(during, held), size);
    HttpResponse read = slow.read_response(false, std::chrono::seconds(60));
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body == document) << read.body.size() << " bytes";
    Samples after = scrape_until(reader.metrics_port, [&](const Samples& s) { return sample(s, held) == 0; });
    EXPECT_EQ(sample(after, held), 0);
  }
}

// Both answered 200, and what stays is one of the two documents, whole, the
// same on both servers.
TEST(SeveralServers, TwoSavesAtOnceOnTwoServersLeaveOneOfThemWhole) {
  TwoServers servers;
  const std::string cookie = session_cookie_of(signup(servers.first.port, "frank"));
  ASSERT_FALSE(cookie.empty());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string documents[2] = {"[\"" + std::string(1 << 20, 'a') + "\"," + std::to_string(round) + "]",
                                      "[\"" + std::string(1 << 20, 'b') + "\"," + std::to_string(round) + "]"};
    int statuses[2] = {0, 0};
    std::atomic<int> ready{0};
    auto save = [&](int which, std::uint16_t port) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      statuses[which] = put_world(port, cookie, documents[which]).status;
    };
    std::thread a(save, 0, servers.first.port);
    std::thread b(save, 1, servers.second.port);
    a.join();
    b.join();
    EXPECT_EQ(statuses[0], 200);
    EXPECT_EQ(statuses[1], 200);
    const std::string on_first = get_world(servers.first.port, cookie).body;
    EXPECT_TRUE(on_first == documents[0] || on_first == documents[1]) << on_first.substr(0, 40);
    EXPECT_TRUE(get_world(servers.second.port, cookie).body == on_first);
  }
}

// Each player saves in turn through nginx while one of the two servers is
// killed; a save answered 200 is read back through whichever server answers,
// and at the end each player's world is the last save answered 200.
TEST(SeveralServers, BehindNginxAServerKilledMidLoadLosesNoAcknowledgedSave) {
  TwoServers servers;
  NginxProxy nginx({servers.first.port, servers.second.port});
  constexpr int kPlayers = 6;
  std::vector<std::string> cookies;
  for (int i = 0; i < kPlayers; ++i) {
    HttpResponse created = signup(nginx.port, "player" + std::to_string(i));
    ASSERT_EQ(created.status, 200) << created.body;
    cookies.push_back(session_cookie_of(created));
  }

  std::atomic<bool> killed{false};
  std::atomic<bool> stop{false};
  struct Tally {
    std::string last_acknowledged;
    int acknowledged = 0;
    int acknowledged_after_kill = 0;
    int refused = 0;        // a reply other than 200 (the proxy's 502)
    int read_back_wrong = 0;
  };
  std::vector<Tally> tallies(kPlayers);
  auto play = [&](int player) {
    Tally& tally = tallies[player];
    for (int save = 0;; ++save) {
      // A player stops only after a save of theirs was answered (or when
      // none is answered for long, which fails below).
      if (stop && save > 0 && (tally.refused == 0 || tally.refused > 200)) break;
      const std::string document = "{\"player\":" + std::to_string(player) + ",\"save\":" + std::to_string(save) +
                                   ",\"pad\":\"" + std::string(2000 + save % 7 * 1000, 'p') + "\"}";
      const bool after_kill = killed;
      HttpResponse reply;
      try {
        reply = put_world(nginx.port, cookies[player], document);
      } catch (const std::runtime_error&) {
      }
      if (reply.status != 200) {
        ++tally.refused;
        continue;
      }
      tally.refused = 0;
      tally.last_acknowledged = document;
      ++tally.acknowledged;
      if (after_kill) ++tally.acknowledged_after_kill;
      HttpResponse read = get_world(nginx.port, cookies[player]);
      if (read.status != 200 || read.body != document) ++tally.read_back_wrong;
    }
  };
  std::vector<std::thread> players;
  for (int i = 0; i < kPlayers; ++i) players.emplace_back(play, i);
  std::this_thread::sleep_for(700ms);
  servers.first.process->send_signal(SIGKILL);
  killed = true;
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (std::thread& player : players) player.join();

  EXPECT_EQ(servers.first.process->wait_exit(1s), 128 + SIGKILL);
  for (int i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(i);
    const Tally& tally = tallies[i];
    EXPECT_GT(tally.acknowledged_after_kill, 0) << "the other server took over";
    EXPECT_EQ(tally.read_back_wrong, 0);
    HttpResponse stored = get_world(servers.second.port, cookies[i]);
    EXPECT_EQ(stored.status, 200);
    EXPECT_TRUE(stored.body == tally.last_acknowledged) << stored.body.substr(0, 30) << " after "
                                                        << tally.acknowledged << " saves";
  }
}

}  // namespace
}  // namespace strov::test
