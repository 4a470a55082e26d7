// /live and /ready on the metrics listener of the real binary: both answer
// on files and on a database, /ready turns 503 "draining" as soon as a stop
// begins (with a body still arriving) while /live stays 200, and on a
// database it follows the link: 503 once the database has stopped, 200 again
// after it is back, with no request of any client to notice it.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/storage_mode.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/postgres_server.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReady = R"({"ready":true})"
                                    "\n";
constexpr std::string_view kLive = R"({"live":true})"
                                   "\n";

HttpResponse get(std::uint16_t port, std::string_view path) {
  return http_exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
}

// Polls /ready until it answers `status` or `timeout` passes; the last reply.
HttpResponse ready_when(std::uint16_t port, int status, Clock::duration timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  for (;;) {
    HttpResponse reply = get(port, "/ready");
    if (reply.status == status || Clock::now() > until) return reply;
    std::this_thread::sleep_for(100ms);
  }
}

class Readiness : public StorageModeTest {};

TEST_P(Readiness, BothAnswerAndADrainMakesItNotReadyButStillLive) {
  MeteredServer metered(server_options({.extra_env = {"STROV_DRAIN_SECONDS=10"}}));
  TestServer& server = metered.server;
  // Twice as long as a link stays fresh unconfirmed, past the first second's
  // housekeeping job: only the probe keeps a quiet server on a database ready.
  std::this_thread::sleep_for(6s);
  struct Case {
    std::string_view request;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET /ready HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, kReady},
      {"GET /ready?from=balancer HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, kReady},
      {"GET /live HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200, kLive},
      {"POST /ready HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405, ""},
      {"GET /ready/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 404, ""},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = http_exchange(metered.metrics_port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.request;
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.request;
    }
  }
  // The public API keeps its routes.
  EXPECT_EQ(api_call(server.port, "GET", "/ready").status, 404);
  EXPECT_EQ(api_call(server.port, "GET", "/live").status, 404);

  const HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12"));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cookie = session_cookie_of(created);
  const std::string document = "[" + std::string(10'000, '1') + "]";
  RawConnection upload = RawConnection::connect(server.port);
  upload.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
              "\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document.substr(0, 100));
  std::this_thread::sleep_for(300ms);  // read as far as it went

  server.process->send_signal(SIGTERM);
  const HttpResponse draining = ready_when(metered.metrics_port, 503, 5s);
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, R"({"error":"draining"})"
                           "\n");
  EXPECT_EQ(get(metered.metrics_port, "/live").body, kLive);

  upload.send(document.substr(100));
  EXPECT_EQ(upload.read_response(false, 10s).status, 200);
  EXPECT_EQ(server.process->wait_exit(20s), 0) << server.process->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(, Readiness, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST(DatabaseFaults, ReadyFollowsTheDatabaseStoppedAndRestarted) {
  PostgresServer database;
  MeteredServer metered({.database_url = database.connection_string()});
  EXPECT_EQ(ready_when(metered.metrics_port, 200, 10s).body, kReady);

  // No client asks anything: the server notices by itself.
  database.stop();
  const Clock::time_point stopped = Clock::now();
  const HttpResponse away = ready_when(metered.metrics_port, 503, 15s);
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(away.body, R"({"error":"database unavailable"})"
                       "\n");
  EXPECT_LT(Clock::now() - stopped, 15s);
  EXPECT_EQ(get(metered.metrics_port, "/live").status, 200);
  // Still 503 a while later: nothing mistakes the stale link for a live one.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(get(metered.metrics_port, "/ready").status, 503);

  database.start();
  const HttpResponse back = ready_when(metered.metrics_port, 200, 30s);
  EXPECT_EQ(back.status, 200) << metered.server.process->stderr_text();
  EXPECT_EQ(back.body, kReady);
  EXPECT_EQ(api_call(metered.server.port, "POST", "/api/signup", credentials_body("bob", "pw12")).status, 200);
}

}  // namespace
}  // namespace strov::test
