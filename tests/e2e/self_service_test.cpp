// A signed-in user's own changes on the real binary, on files and on a
// database: a new password ends the account's other sessions, signing out
// everywhere ends all of them, a delete frees the name with no world left
// behind; each checks the password as a login does, from the same budget.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/storage_mode.h"
#include "os/wall_clock.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

constexpr std::string_view kOk = R"({"ok":true})";
constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kWrongLogin = R"({"error":"wrong name or password"})";
constexpr std::string_view kBadPassword = R"({"error":"password: at least 4 characters"})";
constexpr std::string_view kNoRoute = R"({"error":"no such route"})";
constexpr std::string_view kNoWorld = R"({"error":"no saved world yet"})";
constexpr std::string_view kSlowDown = R"({"error":"slow down a little"})";
constexpr std::string_view kClearing = "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

HttpResponse post(const TestServer& server, std::string_view path, std::optional<std::string_view> body,
                  std::optional<std::string_view> cookie) {
  return api_call(server.port, "POST", path, body, cookie);
}

std::string signed_in(const TestServer& server, std::string_view route, std::string_view user,
                      std::string_view pass) {
  return session_cookie_of(post(server, route, credentials_body(user, pass), std::nullopt));
}

int me_status(const TestServer& server, std::string_view cookie) {
  return api_call(server.port, "GET", "/api/me", std::nullopt, cookie).status;
}

void expect_reply(const HttpResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status) << response.body;
  EXPECT_EQ(response.body, body);
}

void expect_cookie_cleared(const HttpResponse& response) { EXPECT_EQ(response.header("Set-Cookie"), kClearing); }

class SelfService : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, SelfService, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(SelfService, APasswordChangeEndsTheOtherSessionsButKeepsTheCallers) {
  TestServer server(server_options());
  const std::string caller = signed_in(server, "/api/signup", "alice", "pw12");
  const std::string other = signed_in(server, "/api/login", "alice", "pw12");
  const std::string someone_else = signed_in(server, "/api/signup", "bob", "pw12");
  ASSERT_FALSE(caller.empty() || other.empty() || someone_else.empty());
  // Known to the server (in the database row: cached) right before.
  ASSERT_EQ(me_status(server, other), 200);

  HttpResponse changed = post(server, "/api/password", R"({"pass":"pw12","new":"fresh-pass"})", caller);
  expect_reply(changed, 200, kOk);
  EXPECT_FALSE(changed.header("Set-Cookie"));

  EXPECT_EQ(me_status(server, caller), 200);
  EXPECT_EQ(me_status(server, other), 401);
  EXPECT_EQ(me_status(server, someone_else), 200);
  expect_reply(api_call(server.port, "PUT", "/api/world", "{}", other), 401, kNotSignedIn);
  EXPECT_EQ(api_call(server.port, "PUT", "/api/world", "{}", caller).status, 200);
  expect_reply(post(server, "/api/login", credentials_body("alice", "pw12"), std::nullopt), 401, kWrongLogin);
  EXPECT_EQ(post(server, "/api/login", credentials_body("alice", "fresh-pass"), std::nullopt).status, 200);

  // The new password holds over a restart: it is in the accounts' store.
  server.restart();
  EXPECT_EQ(post(server, "/api/login", credentials_body("alice", "fresh-pass"), std::nullopt).status, 200);
}

TEST_P(SelfService, SigningOutEverywhereEndsEverySessionOfTheAccountOnly) {
  TestServer server(server_options());
  const std::string caller = signed_in(server, "/api/signup", "alice", "pw12");
  const std::string other = signed_in(server, "/api/login", "alice", "pw12");
  const std::string someone_else = signed_in(server, "/api/signup", "bob", "pw12");
  ASSERT_EQ(me_status(server, other), 200);

  HttpResponse out = post(server, "/api/logout-all", std::nullopt, caller);
  expect_reply(out, 200, kOk);
  expect_cookie_cleared(out);
  EXPECT_EQ(me_status(server, caller), 401);
  EXPECT_EQ(me_status(server, other), 401);
  EXPECT_EQ(me_status(server, someone_else), 200);
  // Nothing is left to end; the password still opens sessions.
  expect_reply(post(server, "/api/logout-all", std::nullopt, caller), 401, kNotSignedIn);
  EXPECT_EQ(post(server, "/api/login", credentials_body("alice", "pw12"), std::nullopt).status, 200);
}

TEST_P(SelfService, ADeleteEndsTheSessionsAndFreesTheNameWithNoWorld) {
  TestServer server(server_options());
  const std::string caller = signed_in(server, "/api/signup", "alice", "pw12");
  const std::string other = signed_in(server, "/api/login", "alice", "pw12");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", R"({"gold":7})", caller).status, 200);
  ASSERT_EQ(me_status(server, other), 200);

  HttpResponse deleted = post(server, "/api/account/delete", R"({"pass":"pw12"})", caller);
  expect_reply(deleted, 200, kOk);
  expect_cookie_cleared(deleted);
  for (const std::string& cookie : {caller, other}) {
    EXPECT_EQ(me_status(server, cookie), 401);
    expect_reply(api_call(server.port, "PUT", "/api/world", "{}", cookie), 401, kNotSignedIn);
  }
  expect_reply(post(server, "/api/login", credentials_body("alice", "pw12"), std::nullopt), 401, kWrongLogin);

  // The next owner of the name starts with no world, after a restart too.
  const std::string next_owner = signed_in(server, "/api/signup", "alice", "other-pass");
  ASSERT_FALSE(next_owner.empty());
  expect_reply(api_call(server.port, "GET", "/api/world", std::nullopt, next_owner), 404, kNoWorld);
  server.restart();
  const std::string after_restart = signed_in(server, "/api/login", "alice", "other-pass");
  expect_reply(api_call(server.port, "GET", "/api/world", std::nullopt, after_restart), 404, kNoWorld);
}

// What each route answers when it cannot go on, and that it then changed
// nothing: the account still logs in with its password, every session lives.
TEST_P(SelfService, RefusalsChangeNothing) {
  TestServer server(server_options());
  const std::string cookie = signed_in(server, "/api/signup", "alice", "pw12");
  const std::string other = signed_in(server, "/api/login", "alice", "pw12");
  ASSERT_FALSE(cookie.empty() || other.empty());
  struct Case {
    const char* what;
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> body;
    bool signed_in;
    int status;
    std::string_view reply;
  };
  const Case cases[] = {
      {"change, wrong password", "POST", "/api/password", R"({"pass":"pw13","new":"fresh-pass"})", true, 401,
       kWrongLogin},
      {"delete, wrong password", "POST", "/api/account/delete", R"({"pass":"pw13"})", true, 401, kWrongLogin},
      {"change, new password too short", "POST", "/api/password", R"({"pass":"pw12","new":"abc"})", true, 400,
       kBadPassword},
      {"change, no new password", "POST", "/api/password", R"({"pass":"pw12"})", true, 400, kBadPassword},
      {"delete, no body", "POST", "/api/account/delete", std::nullopt, true, 400, kBadPassword},
      {"change, no session", "POST", "/api/password", R"({"pass":"pw12","new":"fresh-pass"})", false, 401,
       kNotSignedIn},
      {"delete, no session", "POST", "/api/account/delete", R"({"pass":"pw12"})", false, 401, kNotSignedIn},
      {"sign out everywhere, no session", "POST", "/api/logout-all", std::nullopt, false, 401, kNotSignedIn},
      {"change, another method", "GET", "/api/password", std::nullopt, true, 404, kNoRoute},
      {"delete, another method", "PUT", "/api/account/delete", R"({"pass":"pw12"})", true, 404, kNoRoute},
      {"sign out everywhere, another method", "DELETE", "/api/logout-all", std::nullopt, true, 404, kNoRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response = api_call(server.port, c.method, c.path, c.body,
                                     c.signed_in ? std::optional<std::string_view>(cookie) : std::nullopt);
    expect_reply(response, c.status, c.reply);
    EXPECT_FALSE(response.header("Set-Cookie"));
    EXPECT_EQ(me_status(server, cookie), 200);
    EXPECT_EQ(me_status(server, other), 200);
  }
  // A wrong password is told apart from an unknown name by nothing.
  expect_reply(post(server, "/api/login", credentials_body("nobody", "pw13"), std::nullopt), 401, kWrongLogin);
  EXPECT_EQ(post(server, "/api/login", credentials_body("alice", "pw12"), std::nullopt).status, 200);
}

// The routes that check a password draw on the client's signup and login
// budget: 20 attempts a minute over all of them, then 429 on each.
TEST_P(SelfService, PasswordChecksShareTheLoginBudget) {
  TestServer server(server_options());
  // The attempts must all fall in one clock minute.
  if (const std::int64_t second = unix_seconds_now() % 60; second >= 45) {
    std::this_thread::sleep_for(std::chrono::seconds(61 - second));
  }
  const std::string cookie = signed_in(server, "/api/signup", "alice", "pw12");  // the first attempt
  ASSERT_FALSE(cookie.empty());
  for (int i = 1; i < 20; ++i) {
    const char* path = i % 3 == 0 ? "/api/login" : i % 3 == 1 ? "/api/password" : "/api/account/delete";
    EXPECT_EQ(post(server, path, "{}", cookie).status, 400) << i << " " << path;
  }
  for (const char* path : {"/api/password", "/api/account/delete", "/api/login", "/api/signup"}) {
    HttpResponse refused = post(server, path, R"({"pass":"pw12","new":"fresh-pass"})", cookie);
    expect_reply(refused, 429, kSlowDown);
    EXPECT_TRUE(refused.header("Retry-After")) << path;
  }
  // Signing out everywhere checks no password: it is not counted.
  expect_reply(post(server, "/api/logout-all", std::nullopt, cookie), 200, kOk);
}

// A save whose body was still arriving when the session ended (a logout, a
// sign-out everywhere from another session, a password change from another)
// stores nothing: no write after an answered end.
TEST_P(SelfService, ASaveWhoseBodyArrivesAfterTheSessionEndedIsRefused) {
  TestServer server(server_options());
  const std::string keeper = signed_in(server, "/api/signup", "alice", "pw12");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", "[0]", keeper).status, 200);
  struct Case {
    const char* what;
    std::string_view path;
    std::optional<std::string_view> body;
    bool by_keeper;  // sent with the other session, which stays
  };
  const Case cases[] = {
      {"logout", "/api/logout", std::nullopt, false},
      {"password change from another session", "/api/password", R"({"pass":"pw12","new":"pw12"})", true},
      {"sign out everywhere", "/api/logout-all", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cookie = signed_in(server, "/api/login", "alice", "pw12");
    ASSERT_FALSE(cookie.empty());
    const std::string put = api_request("PUT", "/api/world", "[1]", cookie);
    RawConnection saving = RawConnection::connect(server.port);
    saving.send(put.substr(0, put.size() - 2));  // all but the body's last bytes
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(post(server, c.path, c.body, c.by_keeper ? keeper : cookie).status, 200);
    saving.send(put.substr(put.size() - 2));
    expect_reply(saving.read_response(), 401, kNotSignedIn);
    const std::string reader = c.by_keeper ? keeper : signed_in(server, "/api/login", "alice", "pw12");
    EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, reader).body, "[0]");
  }
}

}  // namespace
}  // namespace strov::test
