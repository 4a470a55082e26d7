// The metrics listener of the real binary: what it answers, that a scripted
// set of requests moves each counter by exactly its share, that the gauges
// follow connections and the buffer budget, and that with the setting unset
// nothing of it exists.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/build_info.h"
#include "os/wall_clock.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

std::string requests_key(std::string_view route, int status) {
  return "orvex_strov_http_requests_total{route=\"" + std::string(route) + "\",status=\"" + std::to_string(status) +
         "\"}";
}

std::string duration_count_key(std::string_view route) {
  return "orvex_strov_http_request_duration_seconds_count{route=\"" + std::string(route) + "\"}";
}

std::string metric(std::string_view name) { return "orvex_strov_" + std::string(name); }

int status_of(std::uint16_t port, std::string_view raw_request) { return http_exchange(port, raw_request).status; }

// The attempts of the burst must all fall in one clock minute.
void wait_for_room_in_this_minute() {
  const std::int64_t second = unix_seconds_now() % 60;
  if (second >= 45) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
}

TEST(Metrics, ListenerAnswersMetricsAndNothingElse) {
  MeteredServer metered;
  const HttpResponse scraped = scrape(metered.metrics_port);
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.header("Content-Type"), kExpositionType);
  EXPECT_NE(scraped.body.find("# TYPE orvex_strov_http_requests_total counter\n"), std::string::npos);
  // Which build answers: the same two values as --version.
  EXPECT_NE(scraped.body.find("\norvex_strov_build_info{version=\"" + std::string(build_version()) + "\",commit=\"" +
                              std::string(build_commit()) + "\"} 1\n"),
            std::string::npos)
      << scraped.body;

  struct Case {
    std::string_view request;
    int status;
  };
  const Case cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
      {"GET /api/ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
      {"GET /metrics/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"GET /metrics HTTP/9.9\r\n\r\n", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(status_of(metered.metrics_port, c.request), c.status) << c.request;

  // A scraper keeps its connection for the next scrape.
  RawConnection kept = RawConnection::connect(metered.metrics_port);
  for (int i = 0; i < 2; ++i) {
    kept.send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(kept.read_response().status, 200) << i;
  }

  // The main listener knows no such path, as before.
  EXPECT_EQ(api_call(metered.server.port, "GET", "/metrics").status, 404);
}

TEST(Metrics, ScriptedRequestsMoveEachCounterByItsShare) {
  MeteredServer metered;
  const std::uint16_t port = metered.server.port;
  const Samples before = scrape_samples(metered.metrics_port);

  EXPECT_EQ(api_call(port, "GET", "/api/ping").status, 200);
  EXPECT_EQ(api_call(port, "GET", "/api/ping?x").status, 200);
  EXPECT_EQ(api_call(port, "GET", "/nope").status, 404);
  EXPECT_EQ(api_call(port, "POST", "/api/ping", "").status, 404);
  EXPECT_EQ(status_of(port, "GET /api/ping HTTP/1.1\r\nHost: t\r\nExpect: soon\r\n\r\n"), 417);
  EXPECT_EQ(api_call(port, "GET", "/api/me").status, 401);

  const HttpResponse signed_up = api_call(port, "POST", "/api/signup", credentials_body("ada", "pass1"));
  ASSERT_EQ(signed_up.status, 200);
  const std::string ada = session_cookie_of(signed_up);
  EXPECT_EQ(api_call(port, "POST", "/api/signup", credentials_body("ada", "pass2")).status, 409);
  EXPECT_EQ(api_call(port, "POST", "/api/login", credentials_body("ada", "wrong")).status, 401);
  const HttpResponse logged_in = api_call(port, "POST", "/api/login", credentials_body("ada", "pass1"));
  ASSERT_EQ(logged_in.status, 200);
  EXPECT_EQ(api_call(port, "GET", "/api/me", std::nullopt, ada).status, 200);

  EXPECT_EQ(api_call(port, "GET", "/api/world", std::nullopt, ada).status, 404);
  EXPECT_EQ(api_call(port, "PUT", "/api/world", "[1,2]", ada).status, 200);
  EXPECT_EQ(api_call(port, "PUT", "/api/world", "{", ada).status, 400);  // no save
  EXPECT_EQ(api_call(port, "PUT", "/api/world", "[1]").status, 401);
  EXPECT_EQ(api_call(port, "GET", "/api/world", std::nullopt, ada).status, 200);
  // Refused by the HTTP layer once the handler asked for the body.
  EXPECT_EQ(status_of(port, "PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + ada +
                                "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
            400);

  // A failed world save, and a failed write of the accounts file.
  fs::rename(metered.server.data_dir() / "worlds", metered.server.data_dir() / "worlds-away");
  EXPECT_EQ(api_call(port, "PUT", "/api/world", "[3]", ada).status, 500);
  fs::rename(metered.server.data_dir() / "worlds-away", metered.server.data_dir() / "worlds");
  fs::create_directory(metered.server.data_dir() / "users.json.tmp");
  EXPECT_EQ(api_call(port, "POST", "/api/signup", credentials_body("bob", "pass1")).status, 500);
  fs::remove(metered.server.data_dir() / "users.json.tmp");

  EXPECT_EQ(api_call(port, "POST", "/api/logout", "", session_cookie_of(logged_in)).status, 200);

  // Another client uses up its allowance, then is refused twice.
  wait_for_room_in_this_minute();
  for (int i = 0; i < 22; ++i) {
    RawConnection client = RawConnection::connect_from("127.0.0.9", port);
    client.send(api_request("POST", "/api/login", "{}"));
    EXPECT_EQ(client.read_response().status, i < 20 ? 400 : 429) << i;
  }

  // The gauges are published just after the reply goes out.
  const Samples after = scrape_until(metered.metrics_port, [](const Samples& s) {
    return sample(s, metric("sessions_open")) == 1 && sample(s, metric("http_connections_open")) == 0;
  });

  const std::map<std::string, double> replies = {
      {requests_key("ping", 200), 2},       {requests_key("other", 404), 2},     {requests_key("other", 417), 1},
      {requests_key("me", 401), 1},         {requests_key("me", 200), 1},        {requests_key("signup", 200), 1},
      {requests_key("signup", 409), 1},     {requests_key("signup", 500), 1},    {requests_key("login", 401), 1},
      {requests_key("login", 200), 1},      {requests_key("login", 400), 20},    {requests_key("login", 429), 2},
      {requests_key("world_get", 404), 1},  {requests_key("world_get", 200), 1}, {requests_key("world_put", 200), 1},
      {requests_key("world_put", 400), 2},  {requests_key("world_put", 401), 1}, {requests_key("world_put", 500), 1},
      {requests_key("logout", 200), 1},
  };
  for (const auto& [key, delta] : replies) {
    EXPECT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(sample(after, key) - sample(before, key), delta) << key;
  }
  // And no other route or status moved.
  for (const auto& [key, value] : after) {
    if (key.starts_with(metric("http_requests_total")) && !replies.contains(key)) {
      EXPECT_EQ(value - sample(before, key), 0) << key;
    }
  }

  const std::map<std::string, double> moved = {
      {duration_count_key("ping"), 2},
      {duration_count_key("other"), 3},
      {duration_count_key("me"), 2},
      {duration_count_key("signup"), 3},
      {duration_count_key("login"), 24},
      {duration_count_key("logout"), 1},
      {duration_count_key("world_get"), 2},
      {duration_count_key("world_put"), 5},
      {metric("password_hash_duration_seconds_count"), 4},  // signups of ada and bob, two logins of ada
      {metric("world_saves_total"), 2},
      {metric("world_save_failures_total"), 1},
      {metric("world_save_duration_seconds_count"), 2},
      {metric("accounts_file_writes_total"), 2},
      {metric("accounts_file_write_failures_total"), 1},
      {metric("accounts_file_write_duration_seconds_count"), 2},
      {metric("rate_limit_refusals_total"), 2},
  };
  for (const auto& [key, delta] : moved) EXPECT_EQ(sample(after, key) - sample(before, key), delta) << key;

  const std::map<std::string, double> levels = {
      {metric("accounts"), 1},
      {metric("sessions_open"), 1},
      {metric("password_hashes_waiting"), 0},
      {metric("password_hashes_running"), 0},
      {metric("http_connections_open"), 0},
  };
  for (const auto& [key, value] : levels) EXPECT_EQ(sample(after, key), value) << key;
  // A histogram's +Inf bucket is its count.
  EXPECT_EQ(sample(after, metric("http_request_duration_seconds_bucket{route=\"login\",le=\"+Inf\"}")),
            sample(after, duration_count_key("login")));
}

TEST(Metrics, GaugesFollowOpenConnectionsAndTheBufferBudget) {
  MeteredServer metered;
  const std::uint16_t port = metered.server.port;
  const std::string held = metric("buffer_budget_held_bytes");
  const std::string open = metric("http_connections_open");
  EXPECT_EQ(sample(scrape_samples(metered.metrics_port), metric("buffer_budget_limit_bytes")), 256 * 1024 * 1024);

  const std::string cookie = session_cookie_of(api_call(port, "POST", "/api/signup", credentials_body("cy", "pass1")));
  std::vector<RawConnection> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(RawConnection::connect(port));
  // An upload part-way holds its announced length against the budget.
  clients[0].send(api_request("PUT", "/api/world", std::string(1000, ' '), cookie).substr(0, 200));
  Samples samples = scrape_until(metered.metrics_port, [&](const Samples& s) {
    return sample(s, open) == 3 && sample(s, held) == 1000;
  });
  EXPECT_EQ(sample(samples, open), 3);
  EXPECT_EQ(sample(samples, held), 1000);

  clients.clear();  // the upload is cut short: its share goes back
  samples = scrape_until(metered.metrics_port, [&](const Samples& s) { return sample(s, open) == 0 && sample(s, held) == 0; });
  EXPECT_EQ(sample(samples, open), 0);
  EXPECT_EQ(sample(samples, held), 0);
}

constexpr std::string_view kKeptScrape = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";

// Whether `connection` still answers a scrape.
bool answers_a_scrape(RawConnection& connection) {
  if (!connection.try_send(kKeptScrape)) return false;
  try {
    return connection.read_response().status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST(Metrics, OnePeerHoldsAQuarterOfTheSlots) {
  MeteredServer metered;
  std::vector<RawConnection> held;
  for (int i = 0; i < 4; ++i) held.push_back(RawConnection::connect_from("127.0.0.5", metered.metrics_port));
  RawConnection fifth = RawConnection::connect_from("127.0.0.5", metered.metrics_port);
  EXPECT_TRUE(fifth.closed_by_peer(5s));
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(answers_a_scrape(held[i])) << i;
  // Another peer has a share of its own.
  RawConnection other = RawConnection::connect_from("127.0.0.6", metered.metrics_port);
  EXPECT_TRUE(answers_a_scrape(other));
}

TEST(Metrics, ARequestMustArriveWithinSecondsButAKeptConnectionWaitsBetweenScrapes) {
  MeteredServer metered;
  RawConnection silent = RawConnection::connect(metered.metrics_port);
  RawConnection half_a_head = RawConnection::connect(metered.metrics_port);
  half_a_head.send("GET /metrics HTTP/1.1\r\nHost: t\r\n");
  RawConnection kept = RawConnection::connect(metered.metrics_port);
  ASSERT_TRUE(answers_a_scrape(kept));
  RawConnection trickled_later = RawConnection::connect(metered.metrics_port);
  ASSERT_TRUE(answers_a_scrape(trickled_later));
  trickled_later.send("GET /metr");  // a second request begun on a kept connection
  // Generous: the deadline is a few seconds; an idle connection was kept 30.
  EXPECT_TRUE(silent.closed_by_peer(15s));
  EXPECT_TRUE(half_a_head.closed_by_peer(5s));
  EXPECT_TRUE(trickled_later.closed_by_peer(5s));
  // The scraper's own connection, idle all that while, still serves.
  EXPECT_TRUE(answers_a_scrape(kept));
}

// Four peers that keep every slot with one scrape each and then wait: a
// newcomer takes the slot of the one that has waited longest, and the
// others keep theirs.
TEST(Metrics, ANewConnectionTakesTheSlotOfTheLongestIdle) {
  MeteredServer metered;
  std::vector<RawConnection> kept;
  for (int i = 0; i < 16; ++i) {
    kept.push_back(RawConnection::connect_from("127.0.1." + std::to_string(1 + i % 4), metered.metrics_port));
    ASSERT_TRUE(answers_a_scrape(kept.back())) << i;
  }
  RawConnection newcomer = RawConnection::connect_from("127.0.1.9", metered.metrics_port);
  EXPECT_TRUE(answers_a_scrape(newcomer));
  EXPECT_TRUE(kept[0].closed_by_peer(5s));
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_TRUE(answers_a_scrape(kept[i])) << i;
}

std::size_t thread_count(pid_t pid) {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++threads;
  return threads;
}

// Unset, the server is as it was: no listener and no thread for one; set,
// exactly one more thread.
TEST(Metrics, UnsetSettingMakesNoListenerThread) {
  TestServer plain;
  MeteredServer metered;
  for (TestServer* server : {&plain, &metered.server}) EXPECT_EQ(api_call(server->port, "GET", "/api/ping").status, 200);
  EXPECT_EQ(thread_count(metered.server.process->pid()), thread_count(plain.process->pid()) + 1);
  TestServer empty(TestServerOptions{.extra_env = {"STROV_METRICS_ADDR="}});
  EXPECT_EQ(api_call(empty.port, "GET", "/api/ping").status, 200);
  EXPECT_EQ(thread_count(empty.process->pid()), thread_count(plain.process->pid()));
}

}  // namespace
}  // namespace strov::test
