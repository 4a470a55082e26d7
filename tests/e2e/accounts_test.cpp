// Accounts and sessions on the real binary: the road from signup to logout,
// the refusals and restarts, on files and on a database; and what happens to
// users.json when things go wrong.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/storage_mode.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kBadName = R"({"error":"username: 2-20 chars, a-z 0-9 _ -"})";
constexpr std::string_view kBadPassword = R"({"error":"password: at least 4 characters"})";
constexpr std::string_view kWrongLogin = R"({"error":"wrong name or password"})";
constexpr std::string_view kTaken = R"({"error":"that name is taken"})";
constexpr std::string_view kHiccup = R"({"error":"storage hiccup, try again"})";
constexpr std::string_view kClearing = "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

std::string read_text(const fs::path& path) { return read_whole_file(path).bytes; }

// Every reply of an account route, 401s included, is kept by no cache; a
// path no route has is no account's.
void expect_reply(const HttpResponse& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  if (body == R"({"error":"no such route"})") {
    EXPECT_FALSE(response.header("Cache-Control"));
  } else {
    EXPECT_EQ(response.header("Cache-Control"), "no-store");
  }
}

// A reply that opened a session for `user`: the exact cookie form, placed
// after Content-Type and before the framing header, in a reply no cache keeps.
void expect_session_opened(const HttpResponse& response, std::string_view user) {
  expect_reply(response, 200, R"({"user":")" + std::string(user) + R"("})");
  static const std::regex kOpening(
      "orvex_session=[0-9a-f]{64}; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
  std::optional<std::string> cookie = response.header("Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(std::regex_match(*cookie, kOpening)) << *cookie;
  EXPECT_EQ(cookie->size(), 135u);
  const std::vector<std::string> names = response.header_names();
  const std::vector<std::string> expected = {"Server",        "Date",          "Content-Type", "Set-Cookie",
                                             "Cache-Control", "Content-Length"};
  EXPECT_EQ(names, expected);
}

HttpResponse signup(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/signup", credentials_body(user, pass));
}

HttpResponse login(const TestServer& server, std::string_view user, std::string_view pass) {
  return api_call(server.port, "POST", "/api/login", credentials_body(user, pass));
}

HttpResponse me(const TestServer& server, std::optional<std::string_view> cookie) {
  return api_call(server.port, "GET", "/api/me", std::nullopt, cookie);
}

class Accounts : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, Accounts, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(Accounts, TypicalRoadFromSignupToLogoutAndBack) {
  TestServer server(server_options());
  HttpResponse created = signup(server, " Alice ", "pw12");
  expect_session_opened(created, "alice");
  const std::string cookie = session_cookie_of(created);

  expect_reply(me(server, cookie), 200, R"({"user":"alice"})");
  expect_reply(api_call(server.port, "GET", "/api/me?fresh=1", std::nullopt, cookie), 200, R"({"user":"alice"})");
  expect_reply(me(server, std::nullopt), 401, kNotSignedIn);
  expect_reply(me(server, "orvex_session=" + std::string(64, '0')), 401, kNotSignedIn);

  if (on_files()) {
    // The file holds the account as written by the server, and nothing else.
    const std::string file = read_text(server.data_dir() / "users.json");
    static const std::regex kFile(
        "\\{\n  \"alice\": \"\\$argon2id\\$v=19\\$m=19456,t=2,p=1\\$[A-Za-z0-9+/]{43}\\$[A-Za-z0-9+/]{43}\"\n\\}");
    EXPECT_TRUE(std::regex_match(file, kFile)) << file;
  } else {
    EXPECT_FALSE(fs::exists(server.data_dir())) << "the database keeps everything";
  }

  HttpResponse out = api_call(server.port, "POST", "/api/logout", std::nullopt, cookie);
  expect_reply(out, 200, R"({"ok":true})");
  EXPECT_EQ(out.header("Set-Cookie"), kClearing);
  expect_reply(me(server, cookie), 401, kNotSignedIn);

  HttpResponse again = login(server, "ALICE", "pw12");
  expect_session_opened(again, "alice");
  EXPECT_NE(session_cookie_of(again), cookie);
  expect_reply(me(server, session_cookie_of(again)), 200, R"({"user":"alice"})");
  EXPECT_EQ(server.process->stderr_text().find('\n') + 1, server.process->stderr_text().size())
      << "only the banner may be logged: " << server.process->stderr_text();
}

TEST_P(Accounts, RefusalsComeInTheirOrderWithTheirMessages) {
  TestServer server(server_options());
  ASSERT_EQ(signup(server, "alice", "pw12").status, 200);
  struct Case {
    std::string_view path;
    std::string body;
    int status;
    std::string_view reply;
  };
  const Case cases[] = {
      {"/api/signup", credentials_body("ALICE", "other"), 409, kTaken},
      {"/api/signup", credentials_body("\talice", "other"), 409, kTaken},
      {"/api/signup", credentials_body("alice", "abc"), 400, kBadPassword},  // validation before 409
      {"/api/signup", credentials_body("a", "ab"), 400, kBadName},           // name rule first
      {"/api/signup", "", 400, kBadName},
      {"/api/signup", "not json", 400, kBadName},
      {"/api/signup", "{\"user\":\"\xFF\xFE\",\"pass\":\"pw12\"}", 400, kBadName},  // not UTF-8: null
      {"/api/signup", R"(["alice","pw12"])", 400, kBadName},
      {"/api/signup", R"({"user":42,"pass":"pw12"})", 400, kBadName},
      {"/api/signup", R"({"user":"bobby"})", 400, kBadPassword},
      {"/api/login", credentials_body("alice", "PW12"), 401, kWrongLogin},
      {"/api/login", credentials_body("nobody", "pw12"), 401, kWrongLogin},
      {"/api/login", credentials_body("no body", "pw12"), 400, kBadName},
      {"/api/login", credentials_body("alice", "pw1"), 400, kBadPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    HttpResponse response = api_call(server.port, "POST", c.path, c.body);
    expect_reply(response, c.status, c.reply);
    EXPECT_FALSE(response.header("Set-Cookie"));
  }
  for (std::string_view path : {"/api/signup", "/api/login", "/api/logout"}) {
    expect_reply(api_call(server.port, "GET", path), 404, R"({"error":"no such route"})");
  }
  expect_reply(api_call(server.port, "POST", "/api/me"), 404, R"({"error":"no such route"})");
  if (on_files()) {
    EXPECT_EQ(boost::json::parse(read_text(server.data_dir() / "users.json")).as_object().size(), 1u);
  }
  // None of the refused names was kept.
  expect_reply(login(server, "bobby", "pw12"), 401, kWrongLogin);
}

TEST_P(Accounts, LogoutAlwaysClearsAndEndsOnlyItsOwnSession) {
  TestServer server(server_options());
  const std::string first = session_cookie_of(signup(server, "bob", "pw12"));
  const std::string second = session_cookie_of(login(server, "bob", "pw12"));
  const std::optional<std::string> cookies[] = {
      std::nullopt, "orvex_session=", "orvex_session=" + std::string(64, 'a'), first, first,
  };
  for (const auto& cookie : cookies) {
    HttpResponse out = api_call(server.port, "POST", "/api/logout", std::nullopt,
                                cookie ? std::optional<std::string_view>(*cookie) : std::nullopt);
    expect_reply(out, 200, R"({"ok":true})");
    EXPECT_EQ(out.header("Set-Cookie"), kClearing);
  }
  expect_reply(me(server, first), 401, kNotSignedIn);
  expect_reply(me(server, second), 200, R"({"user":"bob"})");
}

// Sessions live in memory with files, and in the database with one.
TEST_P(Accounts, RestartKeepsAccountsAndSessionsOnlyOnADatabase) {
  TestServer server(server_options());
  const std::string cookie = session_cookie_of(signup(server, "carol", "pw12"));
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(signup(server, "dave", "pw34").status, 200);
  server.restart();

  if (on_files()) {
    expect_reply(me(server, cookie), 401, kNotSignedIn);
  } else {
    expect_reply(me(server, cookie), 200, R"({"user":"carol"})");
  }
  expect_session_opened(login(server, "carol", "pw12"), "carol");
  expect_session_opened(login(server, "dave", "pw34"), "dave");
  expect_reply(signup(server, "carol", "pw12"), 409, kTaken);
}

TEST(AccountsFile, FailedSaveAnswers500LogsAndKeepsTheFileAndTheNameFree) {
  // Room for two accounts in users.json, not three.
  TestServer server({.file_size_limit = 320});
  ASSERT_EQ(signup(server, "alice", "pw12").status, 200);
  ASSERT_EQ(signup(server, "bob", "pw12").status, 200);
  const fs::path file = server.data_dir() / "users.json";
  const std::string saved = read_text(file);

  for (int attempt = 0; attempt < 2; ++attempt) {  // the second is not refused as taken
    HttpResponse failed = signup(server, "carol", "pw12");
    expect_reply(failed, 500, kHiccup);
    EXPECT_FALSE(failed.header("Set-Cookie"));
  }
  EXPECT_EQ(read_text(file), saved);
  EXPECT_FALSE(fs::exists(server.data_dir() / "users.json.tmp"));
  const std::string log = server.process->stderr_lines(3);
  const std::string line = "users.json write failed: File too large (os error 27)\n";
  EXPECT_EQ(log.substr(log.find('\n') + 1), line + line);

  expect_reply(login(server, "carol", "pw12"), 401, kWrongLogin);
  expect_session_opened(login(server, "alice", "pw12"), "alice");
}

TEST(AccountsFile, UnusableAccountsFileIsSetAsideNotOverwritten) {
  TestServer server;
  const fs::path data = server.data_dir();
  const std::string broken = R"({"alice":"$argon2id$v=19$m=19456,t=2,p=1$x$y",})";
  {
    std::ofstream(data / "users.json", std::ios::binary) << broken;
  }
  server.restart();
  // The file is read after the banner, before the first request is taken.
  ASSERT_EQ(api_call(server.port, "GET", "/api/ping").status, 200);

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("users.json.unusable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  EXPECT_FALSE(fs::exists(data / "users.json"));
  // The banner stays the first line; the one line after it names the file.
  const std::string log = server.process->stderr_lines(2);
  EXPECT_TRUE(log.starts_with("orvex-strov listening on ")) << log;
  EXPECT_EQ(log.substr(log.find('\n') + 1),
            "users.json unusable, set aside as " + aside[0].filename().string() + "\n");

  expect_session_opened(signup(server, "erin", "pw12"), "erin");
  EXPECT_EQ(boost::json::parse(read_text(data / "users.json")).as_object().size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
}

TEST(AccountsFile, AccountsFileFromOutsideIsReadAsItStands) {
  TestServer server;
  // Written by hand, in another layout, with a duplicate and a name signup
  // could never make.
  ASSERT_EQ(signup(server, "frank", "pw12").status, 200);
  const fs::path file = server.data_dir() / "users.json";
  const std::string frank = boost::json::parse(read_text(file)).as_object().at("frank").as_string().c_str();
  {
    std::ofstream(file, std::ios::binary) << "\n{ \"Frank\" : \"" << frank << "\", \"frank\": \"nonsense\",\r\n"
                                          << "\"frank\":\"" << frank << "\" }  \n";
  }
  server.restart();
  expect_session_opened(login(server, "frank", "pw12"), "frank");
  expect_reply(signup(server, "FRANK", "pw12"), 409, kTaken);
}

constexpr std::string_view kHashCount = "orvex_strov_password_hash_duration_seconds_count";
constexpr std::string_view kSessionsOpen = "orvex_strov_sessions_open";

// A name without an account is hashed like a wrong password, so the two
// cannot be told apart by their time: each login below that reaches the
// hash adds one to the hash histogram, before its reply goes out.
TEST_P(Accounts, LoginsOfUnknownNamesAreHashedLikeWrongPasswords) {
  MeteredServer metered(server_options());
  ASSERT_EQ(signup(metered.server, "ada", "pass1").status, 200);
  struct Attempt {
    std::string_view user;
    std::string_view pass;
    int status;
    double hashes;
  };
  const Attempt attempts[] = {
      {"nobody", "pass1", 401, 1},  // no such account
      {"ada", "wrong", 401, 1},     // wrong password
      {"NoBody2", "", 400, 0},      // refused before the hash
      {"a", "pass1", 400, 0},
      {"ada", "pass1", 200, 1},
  };
  for (const Attempt& attempt : attempts) {
    const double before = sample(scrape_samples(metered.metrics_port), std::string(kHashCount));
    const HttpResponse reply = login(metered.server, attempt.user, attempt.pass);
    EXPECT_EQ(reply.status, attempt.status) << attempt.user;
    if (attempt.status == 401) expect_reply(reply, 401, kWrongLogin);
    EXPECT_EQ(reply.header("Set-Cookie").has_value(), attempt.status == 200) << attempt.user;
    const double after = sample(scrape_samples(metered.metrics_port), std::string(kHashCount));
    EXPECT_EQ(after - before, attempt.hashes) << attempt.user;
  }
}

// An account holds at most 64 sessions: the 65th login ends the first, the
// gauge of open sessions stays at 64, and a logout makes room again.
TEST(AccountsFile, SixtyFifthLoginEndsTheFirstSession) {
  MeteredServer metered;
  TestServer& server = metered.server;
  {
    // Made by the Argon2 command-line tool from "correct horse": cheap to check.
    std::ofstream(server.data_dir() / "users.json", std::ios::binary)
        << R"({"ada": "$argon2i$v=19$m=32,t=1,p=1$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I"})";
  }
  server.restart();
  // From several addresses: one may try only 20 times a minute.
  int logins = 0;
  auto log_in = [&]() {
    RawConnection client = RawConnection::connect_from("127.0.0." + std::to_string(11 + logins++ / 15), server.port);
    client.send(api_request("POST", "/api/login", credentials_body("ada", "correct horse")));
    const HttpResponse reply = client.read_response();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return session_cookie_of(reply);
  };
  auto sessions_open_reaches = [&](double open) {
    return sample(scrape_until(metered.metrics_port,
                               [&](const Samples& s) { return sample(s, std::string(kSessionsOpen)) == open; }),
                  std::string(kSessionsOpen));
  };

  std::vector<std::string> cookies;
  for (int i = 0; i < 64; ++i) cookies.push_back(log_in());
  EXPECT_EQ(sessions_open_reaches(64), 64);
  expect_reply(me(server, cookies[0]), 200, R"({"user":"ada"})");

  cookies.push_back(log_in());  // the 65th
  expect_reply(me(server, cookies[0]), 401, kNotSignedIn);
  for (std::size_t i = 1; i < cookies.size(); ++i) expect_reply(me(server, cookies[i]), 200, R"({"user":"ada"})");
  EXPECT_EQ(sessions_open_reaches(64), 64);

  // A logout makes room: the next login ends nothing, the one after it the
  // oldest left.
  expect_reply(api_call(server.port, "POST", "/api/logout", "", cookies[5]), 200, R"({"ok":true})");
  EXPECT_EQ(sessions_open_reaches(63), 63);
  const std::string refill = log_in();
  expect_reply(me(server, cookies[1]), 200, R"({"user":"ada"})");
  log_in();
  expect_reply(me(server, cookies[1]), 401, kNotSignedIn);
  expect_reply(me(server, cookies[2]), 200, R"({"user":"ada"})");
  expect_reply(me(server, refill), 200, R"({"user":"ada"})");
  EXPECT_EQ(sessions_open_reaches(64), 64);
}


// A session ends 30 days after it opened, by the server's wall clock (moved
// ahead here by a preloaded clock): its cookie then gets the signed-out reply,
// a later session of the same account goes on, and the gauge counts it out.
// On a database the ends are the database's clock, which no server's moves
// (HostileDatabase shows a server's clock moved a month ahead ending none).
TEST_P(Accounts, SessionsEndThirtyDaysAfterTheyOpened) {
  if (!on_files()) GTEST_SKIP() << "on a database, sessions end by the database's clock";
  TempDir clock_dir;
  const fs::path shift_file = clock_dir.path / "shift";
  auto shift_clock = [&shift_file](long seconds) { std::ofstream(shift_file, std::ios::trunc) << seconds; };
  shift_clock(0);
  const std::uint16_t metrics_port = free_loopback_port();
  TestServer server(server_options({.extra_env = {std::string("LD_PRELOAD=") + STROV_SHIFTED_CLOCK,
                                                   "SHIFTED_CLOCK_FILE=" + shift_file.string(),
                                                   "STROV_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port)}}));
  auto expect_sessions_open = [metrics_port](double open) {
    const Samples samples =
        scrape_until(metrics_port, [&](const Samples& s) { return sample(s, std::string(kSessionsOpen)) == open; });
    EXPECT_EQ(sample(samples, std::string(kSessionsOpen)), open);
  };
  constexpr long thirty_days = 2'592'000;

  const std::string first = session_cookie_of(signup(server, "ada", "pw12"));
  ASSERT_FALSE(first.empty());
  shift_clock(thirty_days - 20);  // the tests' own steps take less than 20 s
  expect_reply(me(server, first), 200, R"({"user":"ada"})");
  const std::string second = session_cookie_of(login(server, "ada", "pw12"));
  ASSERT_FALSE(second.empty());
  expect_sessions_open(2);

  shift_clock(thirty_days);
  expect_reply(me(server, first), 401, kNotSignedIn);
  expect_reply(me(server, second), 200, R"({"user":"ada"})");
  expect_sessions_open(1);
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, first).status, 401);

  shift_clock(2 * thirty_days);
  expect_reply(me(server, second), 401, kNotSignedIn);
  expect_sessions_open(0);
  expect_session_opened(login(server, "ada", "pw12"), "ada");
  expect_sessions_open(1);
}

}  // namespace
}  // namespace strov::test
