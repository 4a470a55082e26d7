// Token sessions against the real binary, in both storage modes: signup and
// login that ask for the token get it in the body and no cookie; every route
// reads a bearer token as it reads the cookie; and the browser rules let a
// token call through from another site's page that the list admits, while a
// request with the visitor's cookie from such a page stays refused.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "e2e/storage_mode.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

constexpr std::string_view kRefused = R"({"error":"cross-site request refused"})";
constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";

HttpResponse send_from(std::string_view source, std::uint16_t port, const std::string& request) {
  RawConnection connection = RawConnection::connect_from(std::string(source), port);
  connection.send(request);
  return connection.read_response();
}

std::string token_body(std::string_view user, std::string_view pass) {
  std::string body = credentials_body(user, pass);
  body.insert(body.size() - 1, ",\"token\":true");
  return body;
}

// The token of a token-mode reply, after checking its whole form.
std::string token_of(const HttpResponse& reply, std::string_view user) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(reply.header("Set-Cookie")) << "a token reply sets no cookie";
  const boost::json::value body = boost::json::parse(reply.body);
  const boost::json::object& object = body.as_object();
  EXPECT_EQ(object.size(), 2u) << reply.body;
  EXPECT_EQ(object.at("user"), boost::json::value(user)) << reply.body;
  const std::string token(object.at("token").as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  return token;
}

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token) + "\r\n"; }

class TokenSessions : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, TokenSessions, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(TokenSessions, TokenTrueAloneAsksForTheTokenAndEveryOtherBodyGetsTodaysCookie) {
  TestServer server(server_options());
  const std::string ada = token_of(api_call(server.port, "POST", "/api/signup", token_body("ada", "pw12")), "ada");
  const std::string ada_login =
      token_of(api_call(server.port, "POST", "/api/login", token_body("ADA ", "pw12")), "ada");
  EXPECT_NE(ada, ada_login);

  // Anything else in "token" is as if it were absent: exactly today's reply.
  const std::string cookie_bodies[] = {
      credentials_body("bob", "pw12"),
      R"({"user":"bob","pass":"pw12","token":false})",
      R"({"user":"bob","pass":"pw12","token":"true"})",
      R"({"user":"bob","pass":"pw12","token":1})",
  };
  for (std::size_t i = 0; i < std::size(cookie_bodies); ++i) {
    SCOPED_TRACE(cookie_bodies[i]);
    const HttpResponse reply = api_call(server.port, "POST", i == 0 ? "/api/signup" : "/api/login", cookie_bodies[i]);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"user":"bob"})");
    const std::optional<std::string> set_cookie = reply.header("Set-Cookie");
    ASSERT_TRUE(set_cookie);
    EXPECT_EQ(set_cookie->size(), 135u);
    EXPECT_TRUE(set_cookie->ends_with("; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax")) << *set_cookie;
  }
  // The refusals of token mode are login's and signup's own.
  const HttpResponse wrong = api_call(server.port, "POST", "/api/login", token_body("ada", "nope"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"wrong name or password"})");
  const HttpResponse taken = api_call(server.port, "POST", "/api/signup", token_body("ada", "pw12"));
  EXPECT_EQ(taken.status, 409);
  const HttpResponse bad = api_call(server.port, "POST", "/api/signup", token_body("a", "pw12"));
  EXPECT_EQ(bad.status, 400);
  for (const HttpResponse* reply : {&wrong, &taken, &bad}) EXPECT_FALSE(reply->header("Set-Cookie"));
}

// Each way of carrying a session against each route: a bearer token is read
// exactly as the cookie is, and a cookie wins over a bearer token beside it.
TEST_P(TokenSessions, EveryRouteReadsTheBearerTokenAsTheCookie) {
  TestServer server(server_options());
  const std::string ada = token_of(api_call(server.port, "POST", "/api/signup", token_body("ada", "pw12")), "ada");
  const std::string bob =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("bob", "pw12")));
  ASSERT_FALSE(bob.empty());

  struct Carrier {
    std::string_view what;
    std::string fields;            // Authorization and Cookie lines
    std::optional<std::string> user;  // whom the request is signed in as
  };
  std::string upper = ada;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Carrier carriers[] = {
      {"bearer", bearer(ada), "ada"},
      {"bearer, scheme in capitals", "Authorization: BEARER " + ada + "\r\n", "ada"},
      {"cookie", "Cookie: " + bob + "\r\n", "bob"},
      {"none", "", std::nullopt},
      {"bearer in upper case", bearer(upper), std::nullopt},
      {"bearer cut short", bearer(ada.substr(0, 63)), std::nullopt},
      {"another scheme", "Authorization: Basic " + ada + "\r\n", std::nullopt},
      {"the token as a cookie", "Cookie: orvex_session=" + ada + "\r\n", "ada"},
      {"cookie beside a bearer", bearer(ada) + "Cookie: " + bob + "\r\n", "bob"},
      {"empty cookie beside a bearer", bearer(ada) + "Cookie: orvex_session=\r\n", std::nullopt},
      {"other cookies beside a bearer", bearer(ada) + "Cookie: theme=dark\r\n", "ada"},
  };
  std::map<std::string, std::string> worlds = {{"ada", "null"}, {"bob", "null"}};
  for (std::size_t i = 0; i < std::size(carriers); ++i) {
    const Carrier& c = carriers[i];
    SCOPED_TRACE(c.what);
    auto call = [&](std::string_view method, std::string_view target, std::optional<std::string_view> body) {
      return http_exchange(server.port, api_request(method, target, body, std::nullopt, c.fields));
    };
    EXPECT_EQ(call("GET", "/api/ping", std::nullopt).status, 200);
    const HttpResponse me = call("GET", "/api/me", std::nullopt);
    EXPECT_EQ(me.body, c.user ? R"({"user":")" + *c.user + "\"}" : std::string(kNotSignedIn));

    const std::string world = "{\"carrier\":" + std::to_string(i) + "}";
    const HttpResponse put = call("PUT", "/api/world", world);
    EXPECT_EQ(put.status, c.user ? 200 : 401) << put.body;
    if (c.user) worlds[*c.user] = world;
    const HttpResponse get = call("GET", "/api/world", std::nullopt);
    EXPECT_EQ(get.body, c.user ? worlds[*c.user] : std::string(kNotSignedIn));
  }

  // Logout by bearer ends that session only, and clears no cookie.
  const std::string ada_other =
      token_of(api_call(server.port, "POST", "/api/login", token_body("ada", "pw12")), "ada");
  const HttpResponse logout =
      http_exchange(server.port, api_request("POST", "/api/logout", std::nullopt, std::nullopt, bearer(ada)));
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, R"({"ok":true})");
  EXPECT_FALSE(logout.header("Set-Cookie"));
  for (std::string_view route : {"/api/me", "/api/world"}) {
    EXPECT_EQ(http_exchange(server.port, api_request("GET", route, std::nullopt, std::nullopt, bearer(ada))).body,
              kNotSignedIn)
        << route;
  }
  EXPECT_EQ(http_exchange(server.port, api_request("PUT", "/api/world", "[]", std::nullopt, bearer(ada))).status, 401);
  EXPECT_EQ(
      http_exchange(server.port, api_request("GET", "/api/me", std::nullopt, std::nullopt, bearer(ada_other))).body,
      R"({"user":"ada"})");
  // A cookie logout, or one with nothing, is answered as ever.
  for (const std::optional<std::string>& cookie : {std::optional<std::string>(bob), std::optional<std::string>()}) {
    const HttpResponse cleared = api_call(server.port, "POST", "/api/logout", std::nullopt, cookie);
    EXPECT_EQ(cleared.body, R"({"ok":true})");
    EXPECT_EQ(cleared.header("Set-Cookie"), "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  EXPECT_EQ(api_call(server.port, "GET", "/api/me", std::nullopt, bob).body, kNotSignedIn);
}

// A token is taken from the Authorization field only: in the URL it signs
// nobody in, and it shows in no metric and no line the server writes.
TEST_P(TokenSessions, TokensStayOutOfUrlsLogsAndMetrics) {
  MeteredServer metered(server_options());
  TestServer& server = metered.server;
  const std::string ada = token_of(api_call(server.port, "POST", "/api/signup", token_body("ada", "pw12")), "ada");
  for (std::string_view target : {"/api/me?token=", "/api/me?access_token=", "/api/me?orvex_session="}) {
    EXPECT_EQ(api_call(server.port, "GET", std::string(target) + ada).body, kNotSignedIn) << target;
  }
  ASSERT_EQ(http_exchange(server.port, api_request("PUT", "/api/world", "[1]", std::nullopt, bearer(ada))).status, 200);
  // A malformed head with the token in it, so that any refusal that logs sees it.
  http_exchange(server.port, "GET /api/me HTTP/1.1\r\nHost: t\r\n" + bearer(ada) + "Content-Length: x\r\n\r\n");
  ASSERT_EQ(http_exchange(server.port, api_request("POST", "/api/logout", std::nullopt, std::nullopt, bearer(ada))).status,
            200);
  const HttpResponse scraped = scrape(metered.metrics_port);
  ASSERT_EQ(scraped.status, 200);
  EXPECT_NE(scraped.body.find("route=\"me\""), std::string::npos);
  EXPECT_EQ(scraped.body.find(ada), std::string::npos);
  EXPECT_EQ(scraped.body.find(ada.substr(0, 16)), std::string::npos);
  const std::string written = server.process->stderr_text() + server.process->stdout_text();
  EXPECT_EQ(written.find(ada.substr(0, 16)), std::string::npos) << written;
}

// The cross-site table's token rows. The list names one other site's game;
// the second server adds "*". The page sends what a browser sends for a
// cross-site fetch: its Origin and Sec-Fetch-Site.
TEST_P(TokenSessions, TokenCallsPassFromAdmittedSitesAndCookieCallsNever) {
  TestServer listed(server_options(TestServerOptions{.extra_env = {"STROV_ALLOWED_ORIGINS=https://game.example"}}));
  TestServer star(
      server_options(TestServerOptions{.extra_env = {"STROV_ALLOWED_ORIGINS=https://game.example, *"}}));
  const std::string from_game = "Origin: https://game.example\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string from_portal = "Origin: https://portal.example\r\nSec-Fetch-Site: cross-site\r\n";
  const std::string from_sandbox = "Origin: null\r\nSec-Fetch-Site: cross-site\r\n";

  // One account, with a token and a cookie session, on the servers' storage.
  const std::uint16_t port = listed.port;
  const std::string ada = token_of(api_call(port, "POST", "/api/signup", token_body("ada", "pw12")), "ada");
  const std::string ada_cookie = session_cookie_of(api_call(port, "POST", "/api/login", credentials_body("ada", "pw12")));
  ASSERT_FALSE(ada_cookie.empty());
  // The second server's token: its own account in file mode, the same one on the database.
  const std::string ada_star =
      on_files() ? token_of(api_call(star.port, "POST", "/api/signup", token_body("ada", "pw12")), "ada")
                 : token_of(api_call(star.port, "POST", "/api/login", token_body("ada", "pw12")), "ada");

  struct Row {
    std::string_view what;
    TestServer* server;
    std::string page;  // the page's fields
    std::string_view method, target;
    std::optional<std::string> body;
    std::string carried;  // Authorization and Cookie lines
    int status;           // 403 for a refusal
    std::string_view allow_origin = "";  // Access-Control-Allow-Origin, "" for none
  };
  const std::string cookie = "Cookie: " + ada_cookie + "\r\n";
  const std::string world = R"({"from":"a game"})";
  const Row rows[] = {
      // A listed game on another site: token calls pass, with credentials allowed as for every listed origin.
      {"listed: bearer PUT", &listed, from_game, "PUT", "/api/world", world, bearer(ada), 200, "https://game.example"},
      {"listed: bearer GET", &listed, from_game, "GET", "/api/world", std::nullopt, bearer(ada), 200,
       "https://game.example"},
      {"listed: bearer me", &listed, from_game, "GET", "/api/me", std::nullopt, bearer(ada), 200, "https://game.example"},
      {"listed: token login", &listed, from_game, "POST", "/api/login", token_body("ada", "pw12"), "", 200,
       "https://game.example"},
      {"listed: token signup", &listed, from_game, "POST", "/api/signup", token_body("cy", "pw12"), "", 200,
       "https://game.example"},
      // ... and nothing that uses or sets the visitor's cookie.
      {"listed: cookie login", &listed, from_game, "POST", "/api/login", credentials_body("ada", "pw12"), "", 403,
       "https://game.example"},
      {"listed: cookie signup", &listed, from_game, "POST", "/api/signup", credentials_body("dee", "pw12"), "", 403,
       "https://game.example"},
      {"listed: cookie-mode login with a bearer", &listed, from_game, "POST", "/api/login",
       credentials_body("ada", "pw12"), bearer(ada), 403, "https://game.example"},
      {"listed: cookie PUT", &listed, from_game, "PUT", "/api/world", "[0]", cookie, 403, "https://game.example"},
      {"listed: cookie and bearer PUT", &listed, from_game, "PUT", "/api/world", "[0]", cookie + bearer(ada), 403,
       "https://game.example"},
      {"listed: tokenless logout", &listed, from_game, "POST", "/api/logout", std::nullopt, "", 403,
       "https://game.example"},
      {"listed: cookie logout", &listed, from_game, "POST", "/api/logout", std::nullopt, cookie, 403,
       "https://game.example"},
      {"listed: tokenless PUT", &listed, from_game, "PUT", "/api/world", "[0]", "", 403, "https://game.example"},
      // An unlisted site, without "*": refused as today.
      {"unlisted: bearer PUT", &listed, from_portal, "PUT", "/api/world", "[0]", bearer(ada), 403},
      {"unlisted: token login", &listed, from_portal, "POST", "/api/login", token_body("ada", "pw12"), "", 403},
      // Under "*": any site's token calls pass, and the reply never allows credentials.
      {"star: bearer PUT", &star, from_portal, "PUT", "/api/world", world, bearer(ada_star), 200, "*"},
      {"star: bearer me", &star, from_portal, "GET", "/api/me", std::nullopt, bearer(ada_star), 200, "*"},
      {"star: token login", &star, from_portal, "POST", "/api/login", token_body("ada", "pw12"), "", 200, "*"},
      {"star: sandboxed page, bearer PUT", &star, from_sandbox, "PUT", "/api/world", world, bearer(ada_star), 200, "*"},
      {"star: cookie PUT", &star, from_portal, "PUT", "/api/world", "[0]", cookie, 403, "*"},
      {"star: cookie login", &star, from_portal, "POST", "/api/login", credentials_body("ada", "pw12"), "", 403, "*"},
      {"star: cookie and bearer PUT", &star, from_portal, "PUT", "/api/world", "[0]", cookie + bearer(ada_star), 403, "*"},
      {"star: tokenless logout", &star, from_portal, "POST", "/api/logout", std::nullopt, "", 403, "*"},
      {"star: malformed origin, bearer PUT", &star,
       "Origin: https://portal.example/\r\nSec-Fetch-Site: cross-site\r\n", "PUT", "/api/world", "[0]", bearer(ada_star),
       403},
      // A listed origin under "*" keeps its credentialed lines.
      {"star: listed game, bearer me", &star, from_game, "GET", "/api/me", std::nullopt, bearer(ada_star), 200,
       "https://game.example"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    // A client of its own per row, within one client's attempt allowance.
    const std::string client = "127.0.2." + std::to_string(i + 1);
    const HttpResponse reply = send_from(
        client, row.server->port,
        api_request(row.method, row.target, row.body, std::nullopt, row.page + row.carried));
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.status == 403) {
      EXPECT_EQ(reply.body, kRefused);
    }
    EXPECT_FALSE(reply.header("Set-Cookie")) << "no cross-site page ever gets a cookie";
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), row.allow_origin);
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials").value_or(""),
              row.allow_origin == "https://game.example" ? "true" : "");
  }
  // Only the token signup made an account; every refused write left the world as the last token PUT saved it.
  EXPECT_EQ(api_call(port, "POST", "/api/login", credentials_body("cy", "pw12")).status, 200);
  EXPECT_EQ(api_call(port, "POST", "/api/login", credentials_body("dee", "pw12")).status, 401);
  EXPECT_EQ(api_call(port, "GET", "/api/world", std::nullopt, ada_cookie).body, world);
  // The cookie session the refused logout named is still open.
  EXPECT_EQ(api_call(port, "GET", "/api/me", std::nullopt, ada_cookie).body, R"({"user":"ada"})");

  // Preflights: Authorization allowed, for the listed game and, under "*", any page, never with credentials there.
  const std::string asks = "Access-Control-Request-Method: PUT\r\nAccess-Control-Request-Headers: authorization\r\n";
  const HttpResponse game = http_exchange(listed.port, api_request("OPTIONS", "/api/world", std::nullopt, std::nullopt,
                                                                  "Origin: https://game.example\r\n" + asks));
  EXPECT_EQ(game.status, 204);
  EXPECT_EQ(game.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, If-Match, If-None-Match");
  EXPECT_EQ(game.header("Access-Control-Allow-Credentials"), "true");
  const HttpResponse portal = http_exchange(
      star.port, api_request("OPTIONS", "/api/world", std::nullopt, std::nullopt, "Origin: https://portal.example\r\n" + asks));
  EXPECT_EQ(portal.status, 204);
  EXPECT_EQ(portal.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(portal.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, If-Match, If-None-Match");
  EXPECT_FALSE(portal.header("Access-Control-Allow-Credentials"));
  const HttpResponse unlisted = http_exchange(
      listed.port, api_request("OPTIONS", "/api/world", std::nullopt, std::nullopt, "Origin: https://portal.example\r\n" + asks));
  EXPECT_EQ(unlisted.status, 403);
}

}  // namespace
}  // namespace strov::test
