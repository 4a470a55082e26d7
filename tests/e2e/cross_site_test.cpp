// Writes a browser makes for a page of another site are refused 403 from
// their head alone; writes of the server's own pages, of allowed origins and
// of clients that send no Origin or Sec-Fetch-Site are answered as ever.
// Pages on the allowed origins may read every reply, and nothing else may.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "e2e/storage_mode.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefused = R"({"error":"cross-site request refused"})";
constexpr std::string_view kProxy = "127.0.0.2";  // the trusted proxy of these tests
constexpr std::string_view kHost = "site.example:8200";

TestServer cross_site_server() {
  return TestServer(TestServerOptions{
      .extra_env = {"STROV_TRUSTED_PROXIES=" + std::string(kProxy), "STROV_ALLOWED_ORIGINS=https://game.example"}});
}

// A request addressed to kHost, with `fields` (each ending in CRLF).
std::string request_text(std::string_view method, std::string_view target, std::string_view fields,
                         std::optional<std::string_view> body = std::nullopt, std::string_view cookie = "") {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(kHost).append("\r\n");
  text.append(fields);
  if (!cookie.empty()) text.append("Cookie: ").append(cookie).append("\r\n");
  if (body) {
    text.append("Content-Type: text/plain\r\nContent-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  text.append("\r\n");
  if (body) text.append(*body);
  return text;
}

HttpResponse exchange_from(std::string_view source, std::uint16_t port, const std::string& request) {
  RawConnection connection = RawConnection::connect_from(std::string(source), port);
  connection.send(request);
  return connection.read_response();
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CrossSiteCase {
  std::string_view what;
  std::string_view fields;     // Origin, Sec-Fetch-Site, X-Forwarded-Proto as sent
  bool via_proxy = false;      // from the trusted proxy, for a client it names
  bool refused = false;
};

// Every write route, and a POST to no route, under each mix of fields.
TEST(CrossSite, WritesFromOtherSitesAreRefusedAndOwnOnesAnswered) {
  TestServer server = cross_site_server();
  const std::string ada = session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("ada", "pw12")));
  ASSERT_FALSE(ada.empty());

  const CrossSiteCase cases[] = {
      {"no Origin, no Sec-Fetch-Site", ""},
      {"own origin", "Origin: http://site.example:8200\r\n"},
      {"own origin, other spelling", "Origin: HTTP://SITE.example:8200\r\n"},
      {"other origin", "Origin: https://evil.example\r\n", false, true},
      {"own host, other port", "Origin: http://site.example:8201\r\n", false, true},
      {"origin null", "Origin: null\r\n", false, true},
      {"allowed origin", "Origin: https://game.example\r\n"},
      {"same-origin fetch", "Origin: http://site.example:8200\r\nSec-Fetch-Site: same-origin\r\n"},
      {"same-site fetch", "Sec-Fetch-Site: same-site\r\n"},
      {"user's own navigation", "Sec-Fetch-Site: none\r\n"},
      {"cross-site fetch", "Sec-Fetch-Site: cross-site\r\n", false, true},
      {"cross-site fetch from an allowed origin", "Origin: https://game.example\r\nSec-Fetch-Site: cross-site\r\n",
       false, true},
      {"https page behind the proxy", "Origin: https://site.example:8200\r\nX-Forwarded-Proto: https\r\n", true},
      {"https page, proxy names no scheme", "Origin: https://site.example:8200\r\n", true, true},
      {"http page, proxy says https", "Origin: http://site.example:8200\r\nX-Forwarded-Proto: https\r\n", true, true},
      {"https claimed by a client, not the proxy", "Origin: https://site.example:8200\r\nX-Forwarded-Proto: https\r\n",
       false, true},
  };
  std::string saved_world = "null";
  ASSERT_EQ(exchange_from("127.0.0.1", server.port, request_text("PUT", "/api/world", "", saved_world, ada)).status,
            200);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CrossSiteCase& c = cases[i];
    SCOPED_TRACE(c.what);
    // A client of its own per case, so that the admitted signups and logins
    // stay within one client's allowance.
    const std::string client = "127.0.1." + std::to_string(i + 1);
    const std::string source = c.via_proxy ? std::string(kProxy) : client;
    const std::string fields =
        std::string(c.fields) + (c.via_proxy ? "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) + "\r\n" : "");
    auto send = [&](std::string_view method, std::string_view target, std::optional<std::string_view> body,
                    std::string_view cookie) {
      HttpResponse reply = exchange_from(source, server.port, request_text(method, target, fields, body, cookie));
      if (c.refused) {
        EXPECT_EQ(reply.status, 403) << method << " " << target;
        EXPECT_EQ(reply.reason, "Forbidden");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.body, kRefused) << method << " " << target;
        EXPECT_FALSE(reply.header("Set-Cookie")) << method << " " << target;
      }
      return reply;
    };

    const std::string name = "user" + std::to_string(i);
    HttpResponse signup = send("POST", "/api/signup", credentials_body(name, "pw12"), "");
    if (!c.refused) {
      EXPECT_EQ(signup.status, 200) << signup.body;
    }

    HttpResponse login = send("POST", "/api/login", credentials_body("ada", "pw12"), "");
    if (!c.refused) {
      EXPECT_FALSE(session_cookie_of(login).empty()) << login.status << " " << login.body;
    }

    const std::string world = "{\"case\":" + std::to_string(i) + "}";
    HttpResponse put = send("PUT", "/api/world", world, ada);
    if (!c.refused) {
      EXPECT_EQ(put.status, 200) << put.body;
      saved_world = world;
    }
    EXPECT_EQ(exchange_from(client, server.port, request_text("GET", "/api/world", "", std::nullopt, ada)).body,
              saved_world);

    // Logout of a session of its own; a refused one leaves it open.
    const std::string session =
        session_cookie_of(exchange_from(client, server.port, api_request("POST", "/api/login", credentials_body("ada", "pw12"))));
    ASSERT_FALSE(session.empty());
    HttpResponse logout = send("POST", "/api/logout", std::nullopt, session);
    if (!c.refused) {
      EXPECT_EQ(logout.status, 200);
    }
    EXPECT_EQ(exchange_from(client, server.port, request_text("GET", "/api/me", "", std::nullopt, session)).status,
              c.refused ? 200 : 401);

    HttpResponse nowhere = send("POST", "/api/nothing", "{}", "");
    if (!c.refused) {
      EXPECT_EQ(nowhere.status, 404);
    }
  }

  // Only the admitted signups made accounts.
  const boost::json::object users = boost::json::parse(file_text(server.data_dir() / "users.json")).as_object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(users.contains("user" + std::to_string(i)), !cases[i].refused) << cases[i].what;
  }
  // Reads are never refused: nothing they do is the page's to ask for.
  EXPECT_EQ(exchange_from("127.0.0.1", server.port,
                          request_text("GET", "/api/me", "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
                                       std::nullopt, ada))
                .body,
            R"({"user":"ada"})");
}

// Refused from the head: a client that announces a large body, sends none
// and waits for 100 Continue gets the 403 at once, with no interim reply;
// and refused attempts do not count against the signup and login allowance.
TEST(CrossSite, RefusalReadsNoBodyAndCountsNoAttempt) {
  TestServer server = cross_site_server();
  RawConnection waiting = RawConnection::connect_from("127.0.0.1", server.port);
  waiting.send(
      "PUT /api/world HTTP/1.1\r\nHost: site.example:8200\r\nOrigin: https://evil.example\r\n"
      "Expect: 100-continue\r\nContent-Length: 4194304\r\n\r\n");
  HttpResponse refused = waiting.read_response(false, 5s);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kRefused);

  for (int i = 0; i < 25; ++i) {
    HttpResponse login = exchange_from(
        "127.0.0.1", server.port,
        request_text("POST", i % 2 == 0 ? "/api/login" : "/api/signup", "Sec-Fetch-Site: cross-site\r\n", "{}"));
    ASSERT_EQ(login.status, 403) << i;
  }
  HttpResponse signup = exchange_from("127.0.0.1", server.port,
                                      request_text("POST", "/api/signup", "Origin: http://site.example:8200\r\n",
                                                   credentials_body("ada", "pw12")));
  EXPECT_EQ(signup.status, 200) << signup.body;
}


// Pages on the allowed origins read every reply: CORS.

constexpr std::string_view kGame = "https://game.example";
constexpr std::string_view kFromGame = "Origin: https://game.example\r\nSec-Fetch-Site: same-site\r\n";

bool is_cors_field(std::string_view name) {
  constexpr std::string_view prefix = "access-control-";
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

// Vary on every reply; the allow lines only for `allowed`, and then exactly.
void expect_cors(const HttpResponse& reply, std::optional<std::string_view> allowed) {
  EXPECT_EQ(reply.header("Vary"), "Origin") << reply.status;
  if (allowed) {
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), *allowed) << reply.status;
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true") << reply.status;
    EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "ETag, Retry-After") << reply.status;
  } else {
    for (const std::string& name : reply.header_names()) EXPECT_FALSE(is_cors_field(name)) << name;
  }
}

void expect_no_cors(const HttpResponse& reply) {
  for (const std::string& name : reply.header_names()) {
    EXPECT_FALSE(is_cors_field(name) || name == "Vary") << reply.status << " " << name;
  }
}

constexpr std::string_view kApiPaths[] = {"/api/ping", "/api/me", "/api/signup", "/api/login", "/api/logout",
                                          "/api/world"};

class Cors : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, Cors, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(Cors, AListedOriginReadsEveryReplyAndNoOtherDoes) {
  TestServer server(server_options(
      TestServerOptions{.extra_env = {"STROV_ALLOWED_ORIGINS=https://game.example, http://localhost:5173"}}));
  auto from = [&](std::string_view source, std::string_view method, std::string_view target, std::string_view fields,
                  std::optional<std::string_view> body = std::nullopt, std::string_view cookie = "") {
    return exchange_from(source, server.port, request_text(method, target, fields, body, cookie));
  };

  // A credentialed write from the listed origin passes the cross-site check.
  HttpResponse signup = from("127.0.0.1", "POST", "/api/signup", kFromGame, credentials_body("ada", "pw12"));
  ASSERT_EQ(signup.status, 200) << signup.body;
  expect_cors(signup, kGame);
  const std::string ada = session_cookie_of(signup);
  ASSERT_FALSE(ada.empty());

  HttpResponse put = from("127.0.0.1", "PUT", "/api/world", kFromGame, R"({"level":3})", ada);
  EXPECT_EQ(put.status, 200) << put.body;
  expect_cors(put, kGame);
  HttpResponse get = from("127.0.0.1", "GET", "/api/world", kFromGame, std::nullopt, ada);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"level":3})");
  expect_cors(get, kGame);
  HttpResponse me = from("127.0.0.1", "GET", "/api/me", "Origin: http://localhost:5173\r\n", std::nullopt, ada);
  EXPECT_EQ(me.body, R"({"user":"ada"})");
  expect_cors(me, "http://localhost:5173");
  HttpResponse unsigned_in = from("127.0.0.1", "GET", "/api/me", kFromGame);
  EXPECT_EQ(unsigned_in.status, 401);
  expect_cors(unsigned_in, kGame);
  HttpResponse nowhere = from("127.0.0.1", "GET", "/api/nothing", kFromGame);
  EXPECT_EQ(nowhere.status, 404);
  expect_cors(nowhere, kGame);

  // The attempt past the allowance, answered before its body is read.
  HttpResponse slow_down;
  for (int i = 0; i < 45 && slow_down.status != 429; ++i) {
    slow_down = from("127.0.3.1", "POST", "/api/signup", kFromGame, "{}");
  }
  ASSERT_EQ(slow_down.status, 429);
  EXPECT_TRUE(slow_down.header("Retry-After"));
  expect_cors(slow_down, kGame);

  // A body refused by the HTTP layer after the head keeps the head's lines.
  RawConnection bad_chunk = RawConnection::connect_from("127.0.0.1", server.port);
  bad_chunk.send(request_text("PUT", "/api/world", std::string(kFromGame) + "Transfer-Encoding: chunked\r\n",
                              std::nullopt, ada) +
                 "zz\r\n");
  HttpResponse refused_body = bad_chunk.read_response();
  EXPECT_EQ(refused_body.status, 400);
  expect_cors(refused_body, kGame);

  // A write marked cross-site is refused whatever the list; the refusal is
  // still the listed page's to read.
  HttpResponse marked = from("127.0.0.1", "PUT", "/api/world", "Origin: https://game.example\r\nSec-Fetch-Site: cross-site\r\n",
                             R"({"level":4})", ada);
  EXPECT_EQ(marked.status, 403);
  EXPECT_EQ(marked.body, kRefused);
  expect_cors(marked, kGame);

  // Any other origin, or none: Vary alone.
  for (std::string_view fields : {"Origin: https://evil.example\r\n", "Origin: null\r\n",
                                  "Origin: https://game.example\r\nOrigin: https://game.example\r\n", ""}) {
    SCOPED_TRACE(fields);
    HttpResponse read = from("127.0.0.1", "GET", "/api/world", fields, std::nullopt, ada);
    EXPECT_EQ(read.body, R"({"level":3})");
    expect_cors(read, std::nullopt);
    expect_cors(from("127.0.0.1", "GET", "/api/ping", fields), std::nullopt);
  }

  // On one connection, the next request's refusal carries none of the last
  // one's lines: a head with no Origin to read gets Vary alone.
  RawConnection kept = RawConnection::connect_from("127.0.0.1", server.port);
  kept.send(request_text("GET", "/api/ping", kFromGame));
  expect_cors(kept.read_response(), kGame);
  kept.send("GARBAGE\r\n\r\n");
  HttpResponse malformed = kept.read_response();
  EXPECT_EQ(malformed.status, 400);
  expect_cors(malformed, std::nullopt);
}

TEST_P(Cors, PreflightsAreAnsweredForListedOriginsOnly) {
  TestServer server(server_options(TestServerOptions{.extra_env = {"STROV_ALLOWED_ORIGINS=https://game.example"}}));
  constexpr std::string_view asks =
      "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: content-type,if-match\r\n";
  for (std::string_view path : kApiPaths) {
    SCOPED_TRACE(path);
    HttpResponse allowed = exchange_from(
        "127.0.0.1", server.port, request_text("OPTIONS", path, std::string(kFromGame) + std::string(asks)));
    EXPECT_EQ(allowed.status, 204);
    EXPECT_EQ(allowed.body, "");
    const std::vector<std::pair<std::string, std::string>> after_date(allowed.headers.begin() + 2,
                                                                      allowed.headers.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", "https://game.example"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "ETag, Retry-After"},
        {"Access-Control-Allow-Methods", "GET, POST, PUT"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type, If-Match, If-None-Match"},
        {"Access-Control-Max-Age", "600"},
    };
    EXPECT_EQ(after_date, expected);

    for (std::string_view origin : {"Origin: https://evil.example\r\n", "Origin: null\r\n"}) {
      HttpResponse refused =
          exchange_from("127.0.0.1", server.port, request_text("OPTIONS", path, std::string(origin) + std::string(asks)));
      EXPECT_EQ(refused.status, 403) << origin;
      EXPECT_EQ(refused.body, kRefused);
      expect_cors(refused, std::nullopt);
    }
    HttpResponse no_origin = exchange_from("127.0.0.1", server.port, request_text("OPTIONS", path, asks));
    EXPECT_EQ(no_origin.status, 404);
    EXPECT_EQ(no_origin.body, R"({"error":"no such route"})");
    expect_cors(no_origin, std::nullopt);
  }
  // Only the API's paths: anything else is no route, whoever asks.
  HttpResponse elsewhere = exchange_from("127.0.0.1", server.port, request_text("OPTIONS", "/api/worlds", kFromGame));
  EXPECT_EQ(elsewhere.status, 404);
  expect_cors(elsewhere, kGame);
}

// Without the setting nothing changes but the preflight's refusal: no CORS
// line and no Vary on any reply.
TEST(CorsUnset, NoReplyCarriesCorsFields) {
  TestServer server;
  const std::string fields = "Origin: http://site.example:8200\r\n";
  HttpResponse signup = exchange_from("127.0.0.1", server.port,
                                      request_text("POST", "/api/signup", fields, credentials_body("ada", "pw12")));
  EXPECT_EQ(signup.status, 200) << signup.body;
  expect_no_cors(signup);
  const std::string ada = session_cookie_of(signup);
  const HttpResponse replies[] = {
      exchange_from("127.0.0.1", server.port, request_text("PUT", "/api/world", fields, "[1]", ada)),
      exchange_from("127.0.0.1", server.port, request_text("GET", "/api/world", fields, std::nullopt, ada)),
      exchange_from("127.0.0.1", server.port, request_text("GET", "/api/me", "Origin: https://game.example\r\n")),
      // No origin is listed, so an OPTIONS is no preflight: a route like no other.
      exchange_from("127.0.0.1", server.port, request_text("OPTIONS", "/api/world", "Origin: https://game.example\r\n")),
      exchange_from("127.0.0.1", server.port, request_text("OPTIONS", "/api/ping", fields)),
      exchange_from("127.0.0.1", server.port, request_text("OPTIONS", "/api/world", "")),
  };
  const int statuses[] = {200, 200, 401, 404, 404, 404};
  for (std::size_t i = 0; i < std::size(replies); ++i) {
    EXPECT_EQ(replies[i].status, statuses[i]) << i;
    if (statuses[i] == 404) {
      EXPECT_EQ(replies[i].body, R"({"error":"no such route"})") << i;
    }
    expect_no_cors(replies[i]);
  }
}

}  // namespace
}  // namespace strov::test
