// Slow work off the request thread, on the real binary: light requests are
// answered while a hash runs; signups of one name race to one 200; a signup is
// answered, and can be logged in to, only once users.json holds it; signups
// that arrive during an accounts write share the next one, and fail together
// when it fails; a user's saves are stored in the order they arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/user_store.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWrongLogin = R"({"error":"wrong name or password"})";
constexpr std::string_view kHiccup = R"({"error":"storage hiccup, try again"})";
constexpr auto kSlowReply = std::chrono::milliseconds(120'000);

std::string read_text(const fs::path& path) { return read_whole_file(path).bytes; }

// A request sent now on a connection of its own, its reply read later.
struct PendingCall {
  PendingCall(std::uint16_t port, const std::string& request) : connection(RawConnection::connect(port)) {
    connection.send(request);
  }
  HttpResponse reply() { return connection.read_response(false, kSlowReply); }
  RawConnection connection;
};

std::string signup_request(std::string_view user, std::string_view pass) {
  return api_request("POST", "/api/signup", credentials_body(user, pass));
}

std::string login_request(std::string_view user, std::string_view pass) {
  return api_request("POST", "/api/login", credentials_body(user, pass));
}

// Each sync in the server sleeps `sync_ms`; renames are listed in the log.
TestServerOptions slow_sync_options(const fs::path& rename_log, int sync_ms,
                                    std::optional<std::uint64_t> file_size_limit = std::nullopt) {
  return {.file_size_limit = file_size_limit,
          .extra_env = {std::string("LD_PRELOAD=") + STROV_SLOW_SYNC, "SLOW_SYNC_MS=" + std::to_string(sync_ms),
                        "SLOW_SYNC_RENAME_LOG=" + rename_log.string()}};
}

std::size_t replacements_of(const fs::path& rename_log, const fs::path& target) {
  std::ifstream in(rename_log);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(" " + target.string())) ++count;
  }
  return count;
}

// Waits until the accounts file's write has begun: its temporary file is there.
bool wait_for_accounts_write(const TestServer& server) {
  const fs::path temporary = server.data_dir() / "users.json.tmp";
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(temporary)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SlowWork, PingAndMeAreAnsweredWhileALongHashRuns) {
  TestServer server;
  // A record whose cost makes its check take about a second: 10 passes over
  // 128 MiB, within the costs a record may name.
  {
    std::ofstream(server.data_dir() / "users.json", std::ios::binary)
        << R"({"slow":"$argon2id$v=19$m=131072,t=10,p=1$c2FsdHNhbHRzYWx0c2FsdA$)"
        << std::string(43, 'A') << R"("})";
  }
  server.restart();
  PendingCall slow_login(server.port, login_request("slow", "pw12"));
  // The login has reached the hash once the next request on the same
  // server is answered; then light requests keep being answered while it runs.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api_call(server.port, "GET", "/api/ping").body, R"({"ok":true})");
    EXPECT_EQ(api_call(server.port, "GET", "/api/me").status, 401);
  }
  EXPECT_EQ(slow_login.connection.read_available(0ms), "") << "the login was answered before its hash could run";
  HttpResponse refused = slow_login.reply();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, kWrongLogin);
}

TEST(SlowWork, OverlappingSignupsOfOneNameEndInOne200AndTheRest409) {
  TestServer server;
  std::vector<std::unique_ptr<PendingCall>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::make_unique<PendingCall>(server.port, signup_request("alice", "pw-" + std::to_string(i))));
  }
  int created = -1;
  int taken = 0;
  for (int i = 0; i < 8; ++i) {
    HttpResponse reply = calls[i]->reply();
    if (reply.status == 200) {
      EXPECT_EQ(created, -1) << "two signups of one name succeeded";
      created = i;
    } else {
      EXPECT_EQ(reply.status, 409);
      EXPECT_EQ(reply.body, R"({"error":"that name is taken"})");
      ++taken;
    }
  }
  ASSERT_NE(created, -1);
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body("alice", "pw-" + std::to_string(created)))
                .status,
            200);
  const std::optional<UserStore> stored = parse_users_file(read_text(server.data_dir() / "users.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
}

TEST(SlowWork, SignupsDuringAnAccountsWriteShareTheNextAndLoginWaitsForTheDisk) {
  TempDir logs;
  const fs::path rename_log = logs.path / "renames";
  TestServer server(slow_sync_options(rename_log, 1500));
  const fs::path users_file = server.data_dir() / "users.json";

  PendingCall first(server.port, signup_request("alice", "pw12"));
  ASSERT_TRUE(wait_for_accounts_write(server));
  std::vector<std::unique_ptr<PendingCall>> batch;
  for (const char* name : {"bob", "carol", "dave"}) {
    batch.push_back(std::make_unique<PendingCall>(server.port, signup_request(name, "pw12")));
  }
  // Hashed and waiting for the disk: the name is taken, the account cannot be
  // logged in to yet. (After the batch: the login's own hash, against the
  // stand-in record, must not hold the batch's hashes up past the write.)
  HttpResponse early_login = api_call(server.port, "POST", "/api/login", credentials_body("alice", "pw12"));
  EXPECT_EQ(early_login.status, 401);
  EXPECT_EQ(early_login.body, kWrongLogin);
  EXPECT_EQ(first.reply().status, 200);
  for (auto& call : batch) EXPECT_EQ(call->reply().status, 200);

  // One write for alice, one shared by the three that came while it ran.
  EXPECT_EQ(replacements_of(rename_log, users_file), 2u);
  const std::optional<UserStore> stored = parse_users_file(read_text(users_file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);
  EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body("alice", "pw12")).status, 200);
}

TEST(SlowWork, FailedAccountsWriteFailsEverySignupOfItsBatchAndKeepsNone) {
  TempDir logs;
  const fs::path rename_log = logs.path / "renames";
  // Room in users.json for one account, not for four.
  TestServer server(slow_sync_options(rename_log, 1500, 300));
  const fs::path users_file = server.data_dir() / "users.json";

  PendingCall first(server.port, signup_request("alice", "pw12"));
  ASSERT_TRUE(wait_for_accounts_write(server));
  std::vector<std::unique_ptr<PendingCall>> batch;
  for (const char* name : {"bob", "carol", "dave"}) {
    batch.push_back(std::make_unique<PendingCall>(server.port, signup_request(name, "pw12")));
  }
  EXPECT_EQ(first.reply().status, 200);
  for (auto& call : batch) {
    HttpResponse failed = call->reply();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, kHiccup);
    EXPECT_FALSE(failed.header("Set-Cookie"));
  }
  const std::string log = server.process->stderr_lines(2);
  EXPECT_EQ(log.substr(log.find('\n') + 1), "users.json write failed: File too large (os error 27)\n");

  const std::optional<UserStore> stored = parse_users_file(read_text(users_file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (UserStore{{"alice", stored->at("alice")}}));
  EXPECT_FALSE(fs::exists(server.data_dir() / "users.json.tmp"));
  for (const char* name : {"bob", "carol", "dave"}) {
    EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body(name, "pw12")).status, 401) << name;
  }
  // The names stayed free: alone, bob fits beside alice.
  EXPECT_EQ(api_call(server.port, "POST", "/api/signup", credentials_body("bob", "pw12")).status, 200);
}

TEST(SlowWork, SavesOfOneUserAreStoredInTheOrderTheyArrived) {
  TestServer server;
  const std::string cookie =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12")));
  ASSERT_FALSE(cookie.empty());
  const auto document = [](int writer, int seq) {
    return R"({"writer":)" + std::to_string(writer) + R"(,"seq":)" + std::to_string(seq) + R"(,"pad":")" +
           std::string(2000 + 997 * seq % 5000, 'x') + "\"}";
  };

  // Pipelined on one connection: each GET sees the PUT just before it.
  RawConnection pipeline = RawConnection::connect(server.port);
  std::string requests;
  for (int seq = 0; seq < 10; ++seq) {
    requests += api_request("PUT", "/api/world", document(0, seq), cookie);
    requests += api_request("GET", "/api/world", std::nullopt, cookie);
  }
  pipeline.send(requests);
  for (int seq = 0; seq < 10; ++seq) {
    EXPECT_EQ(pipeline.read_response().status, 200);
    EXPECT_TRUE(pipeline.read_response().body == document(0, seq)) << seq;
  }

  // Concurrent from four connections: the user's last arrived save, which is
  // some writer's last, is the one stored; every one was answered 200.
  std::vector<std::thread> writers;
  std::vector<int> failures(4, 0);
  for (int writer = 1; writer <= 4; ++writer) {
    writers.emplace_back([&, writer] {
      RawConnection connection = RawConnection::connect(server.port);
      for (int seq = 0; seq < 15; ++seq) {
        connection.send(api_request("PUT", "/api/world", document(writer, seq), cookie));
        if (connection.read_response(false, kSlowReply).status != 200) ++failures[writer - 1];
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  const std::string stored = api_call(server.port, "GET", "/api/world", std::nullopt, cookie).body;
  bool is_a_last = false;
  for (int writer = 1; writer <= 4; ++writer) is_a_last = is_a_last || stored == document(writer, 14);
  EXPECT_TRUE(is_a_last) << stored.substr(0, 40);
  EXPECT_TRUE(read_text(server.data_dir() / "worlds" / "alice.json") == stored);
}

}  // namespace
}  // namespace strov::test
