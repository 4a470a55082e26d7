// The nginx sites of deploy/, run as shipped in front of a real server (see
// support/shipped_site.h): one client gets its 20 signups and logins through
// them, 20 wrong passwords answered 401 and the next one 429 in the
// server's JSON, while another client still gets in; and a browser game's
// files are served at / with /api/ still the server's; a browser's
// preflight and the server's CORS lines pass through unchanged; and the
// edge counts an IPv6 client by its /64.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"
#include "support/shipped_site.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server behind a site as the site expects it: on the Unix socket for
// the one-server site, on TCP with nginx trusted for the upstream one.
class Deployment {
 public:
  explicit Deployment(const std::string& site_name, std::vector<std::string> server_env = {},
                      const std::string& client_address_header = "") {
    const fs::path site_file = fs::path(STROV_DEPLOY_DIR) / site_name;
    if (site_name == "nginx-orvex-strov.conf") {
      const std::string socket = (dir_.path / "strov.sock").string();
      socket_server_ = std::make_unique<ServerProcess>(
          ServerEnv{.data_dir = "data", .addr = "unix:" + socket, .working_dir = dir_.path, .extra_env = server_env});
      if (!socket_server_->wait_for_banner()) throw std::runtime_error(socket_server_->stderr_text());
      site_ = std::make_unique<ShippedSite>(site_file, "server unix:/run/orvex-strov/strov.sock;",
                                            "server unix:" + socket + ";", client_address_header);
    } else {
      server_env.push_back("STROV_TRUSTED_PROXIES=127.0.0.1");
      tcp_server_ = std::make_unique<TestServer>(TestServerOptions{.extra_env = server_env});
      site_ = std::make_unique<ShippedSite>(
          site_file,
          "    server 10.0.0.11:8200 max_fails=1 fail_timeout=5s;\n"
          "    server 10.0.0.12:8200 max_fails=1 fail_timeout=5s;\n",
          "    server 127.0.0.1:" + std::to_string(tcp_server_->port) + " max_fails=1 fail_timeout=5s;\n",
          client_address_header);
    }
  }

  ShippedSite& site() { return *site_; }

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> socket_server_;
  std::unique_ptr<TestServer> tcp_server_;
  std::unique_ptr<ShippedSite> site_;
};

// The server counts attempts per clock minute: the test's must share one,
// so that the 21st is refused whichever of the two limits sees it first.
void wait_for_room_in_this_minute() {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() % 60;
  if (second >= 50) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
}

std::string login_request(const std::string& pass) {
  const std::string body = credentials_body("ada", pass);
  return "POST /api/login HTTP/1.1\r\nHost: game.example\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class ShippedSiteTest : public testing::TestWithParam<std::string> {};

TEST_P(ShippedSiteTest, OneClientGetsTwentyLoginsThenSlowDownAndAnotherStillGetsIn) {
  Deployment deployment(GetParam());
  const std::uint16_t port = deployment.site().port;
  wait_for_room_in_this_minute();
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const HttpResponse reply = http_exchange(port, login_request("wrong-pass"));
    ASSERT_EQ(reply.status, 401) << "attempt " << attempt << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"error":"wrong name or password"})");
  }
  const HttpResponse refused = http_exchange(port, login_request("wrong-pass"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"slow down a little"})");
  EXPECT_EQ(refused.header("Content-Type"), "application/json");
  EXPECT_TRUE(refused.header("Retry-After")) << "whichever of nginx and the server refused it";

  // Counted apart at the edge and by the server, which nginx tells who it is.
  RawConnection other = RawConnection::connect_from("127.0.0.2", port);
  other.send(login_request("wrong-pass"));
  EXPECT_EQ(other.read_response().status, 401);
}

TEST_P(ShippedSiteTest, ServesTheGameAtTheRootAndTheApiBelowIt) {
  Deployment deployment(GetParam());
  const std::uint16_t port = deployment.site().port;
  const std::string page = "<!doctype html><title>game</title><script type=module src=orvex.js></script>\n";
  const std::string script = "export const ready = true;\n";
  std::ofstream(deployment.site().game_root() / "index.html") << page;
  std::ofstream(deployment.site().game_root() / "orvex.js") << script;

  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: not compared
  };
  const Case cases[] = {
      {"/", 200, page},
      {"/index.html", 200, page},
      {"/orvex.js", 200, script},
      {"/missing.html", 404, ""},
      {"/api/ping", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    const HttpResponse reply =
        http_exchange(port, "GET " + c.path + " HTTP/1.1\r\nHost: game.example\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.path;
    }
  }
}

// All the server was asked on /api/login, whatever it answered.
double logins_seen(std::uint16_t metrics_port) {
  double seen = 0;
  for (const auto& [key, value] : scrape_samples(metrics_port)) {
    if (key.starts_with("orvex_strov_http_requests_total{route=\"login\",")) seen += value;
  }
  return seen;
}

// The edge counts a client as the server does: an IPv6 client by its /64
// (here one with a byte 0x0a, a line break, in it) and an IPv4 address shown
// as ::ffff:a.b.c.d as that address. After 20 attempts from one client, the
// next from another of its addresses is nginx's 429 and never reaches the
// server; a neighbour still gets through. nginx takes each client's address
// from a header here, so the test can be any client.
TEST_P(ShippedSiteTest, TheEdgeCountsAnIpv6ClientByItsSlash64AndAMappedIpv4AsItsAddress) {
  const std::uint16_t metrics_port = free_loopback_port();
  Deployment deployment(GetParam(), {"STROV_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port)}, "X-Test-Client");
  const std::uint16_t port = deployment.site().port;
  struct Case {
    std::string client;
    std::vector<std::string> spent;  // 20 attempts, from these addresses in turn
    std::string refused;             // then this one, the same client
    std::string neighbour;           // another client
  };
  const Case cases[] = {
      {"an IPv6 /64", {"2001:db8:a0a:a0a::1", "2001:db8:a0a:a0a:8000::", "2001:db8:a0a:a0a:1:2:3:4"},
       "2001:db8:a0a:a0a:ffff:ffff:ffff:ffff", "2001:db8:a0a:a0b::1"},
      {"an IPv4 address", {"192.0.2.7"}, "::ffff:192.0.2.7", "192.0.2.8"},
  };
  // Malformed: the server answers at once, without a password hash, so
  // the 21st comes well within the 3 s in which the edge lets one more by.
  const auto attempt_from = [&](const std::string& address) {
    return http_exchange(port, "POST /api/login HTTP/1.1\r\nHost: game.example\r\nX-Test-Client: " + address +
                                   "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                   "Connection: close\r\n\r\n{}");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    for (int i = 0; i < 20; ++i) {
      const HttpResponse reply = attempt_from(c.spent[i % c.spent.size()]);
      ASSERT_EQ(reply.status, 400) << "attempt " << i + 1 << ": " << reply.body;
    }
    const double seen = logins_seen(metrics_port);
    const HttpResponse refused = attempt_from(c.refused);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body, R"({"error":"slow down a little"})");
    EXPECT_EQ(refused.header("Retry-After"), "3") << "nginx's refusal";
    EXPECT_EQ(logins_seen(metrics_port), seen) << "the server saw the attempt nginx should have refused";
    EXPECT_EQ(attempt_from(c.neighbour).status, 400);
    EXPECT_EQ(logins_seen(metrics_port), seen + 1);
  }
}

// A browser's preflight goes through to the server, and the server's CORS
// lines come back through nginx.
TEST_P(ShippedSiteTest, PassesPreflightsAndCorsLinesThrough) {
  Deployment deployment(GetParam(), {"STROV_ALLOWED_ORIGINS=http://play.game.example"});
  const std::uint16_t port = deployment.site().port;
  const HttpResponse preflight = http_exchange(
      port,
      "OPTIONS /api/world HTTP/1.1\r\nHost: game.example\r\nOrigin: http://play.game.example\r\n"
      "Access-Control-Request-Method: PUT\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://play.game.example");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, PUT");
  EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
  // Preflights are no signup attempts: after thirty of them the edge still
  // lets the signup through.
  const std::string signup_preflight =
      "OPTIONS /api/signup HTTP/1.1\r\nHost: game.example\r\nOrigin: http://play.game.example\r\n"
      "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 30; ++i) ASSERT_EQ(http_exchange(port, signup_preflight).status, 204) << i;
  const std::string body = credentials_body("ada", "correct horse");
  const HttpResponse signup = http_exchange(
      port, "POST /api/signup HTTP/1.1\r\nHost: game.example\r\nOrigin: http://play.game.example\r\n"
            "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(signup.status, 200) << signup.body;

  const HttpResponse ping = http_exchange(
      port, "GET /api/ping HTTP/1.1\r\nHost: game.example\r\nOrigin: http://play.game.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.header("Vary"), "Origin");
  EXPECT_EQ(ping.header("Access-Control-Allow-Credentials"), "true");
}

INSTANTIATE_TEST_SUITE_P(Sites, ShippedSiteTest,
                         testing::Values("nginx-orvex-strov.conf", "nginx-orvex-strov-upstream.conf"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "nginx-orvex-strov.conf" ? std::string("OneServer")
                                                                         : std::string("Upstream");
                         });

}  // namespace
}  // namespace strov::test
