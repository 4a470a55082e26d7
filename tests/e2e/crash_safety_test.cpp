// Crash safety on the real binary: SIGKILL at random moments in a stream of
// signups and world saves never loses an answered signup or save and never
// leaves a torn file; a full disk refuses saves, keeps what was saved, and
// the server recovers when space returns.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "accounts/user_store.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the client sent for one user, and what the server confirmed.
struct UserLog {
  bool signup_answered = false;
  std::vector<std::string> sent;     // every document PUT, answered or not
  std::optional<std::size_t> saved;  // index into `sent` of the last 200
};

// A fresh random generator whose seed is printed and recorded, so that a
// failing run can be replayed.
std::mt19937 seeded_generator() {
  const unsigned seed = std::random_device{}();
  std::cout << "[crash] seed " << seed << "\n";
  ::testing::Test::RecordProperty("seed", static_cast<int>(seed));
  return std::mt19937(seed);
}

// A document that says whose and which it is, large enough that a write takes
// a while, so a kill can land in the middle of one.
std::string document(const std::string& user, std::size_t seq, std::mt19937& rng) {
  std::string text = "{\"user\":\"";
  text.append(user).append("\",\"seq\":").append(std::to_string(seq)).append(",\"pad\":\"");
  text.append(50000 + rng() % 250000, static_cast<char>('a' + seq % 26));
  text += "\"}";
  return text;
}

void check_data_dir(const fs::path& data, const std::map<std::string, UserLog>& users) {
  const fs::path users_file = data / "users.json";
  std::optional<UserStore> store = UserStore{};
  if (fs::exists(users_file)) store = parse_users_file(read_whole_file(users_file).bytes);
  ASSERT_TRUE(store) << "users.json does not load";
  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().find("unusable"), std::string::npos) << entry.path();
  }
  for (const auto& [name, log] : users) {
    if (log.signup_answered) {
      EXPECT_NE(find_user(*store, name), nullptr) << name << " was answered 200 and is gone";
    }
    const fs::path world = data / "worlds" / (name + ".json");
    if (!fs::exists(world)) {
      EXPECT_FALSE(log.saved) << name << ": a save answered 200 is gone";
      continue;
    }
    const std::string content = read_whole_file(world).bytes;
    std::size_t match = log.sent.size();
    for (std::size_t i = 0; i < log.sent.size(); ++i) {
      if (log.sent[i] == content) match = i;
    }
    ASSERT_LT(match, log.sent.size()) << name << ": the world is none of the documents sent (" << content.size()
                                      << " bytes)";
    if (log.saved) {
      EXPECT_GE(match, *log.saved) << name << ": an older document replaced an answered save";
    }
  }
}

TEST(CrashSafety, KillsAtRandomMomentsLoseNoAnsweredWriteAndTearNothing) {
  TestServer server;
  std::mt19937 rng = seeded_generator();
  std::map<std::string, UserLog> users;
  int kills_mid_stream = 0;

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = server.process->pid();
    const auto delay = std::chrono::milliseconds(5 + rng() % 250);
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    std::vector<std::pair<std::string, std::string>> cookies;  // this round's sessions
    try {
      for (std::size_t op = 0;; ++op) {
        if (op % 4 == 0 || cookies.empty()) {
          std::string name = "u";
          name.append(std::to_string(round)).append("-").append(std::to_string(op));
          users[name];
          HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body(name, "pw12"));
          if (created.status != 200) break;
          users[name].signup_answered = true;
          cookies.emplace_back(name, session_cookie_of(created));
        } else {
          const auto& [name, cookie] = cookies[rng() % cookies.size()];
          UserLog& log = users[name];
          log.sent.push_back(document(name, log.sent.size(), rng));
          HttpResponse put = api_call(server.port, "PUT", "/api/world", log.sent.back(), cookie);
          if (put.status != 200) break;
          log.saved = log.sent.size() - 1;
        }
      }
    } catch (const std::exception&) {
      ++kills_mid_stream;  // the kill cut an exchange short
    }
    killer.join();
    server.restart();
    ASSERT_EQ(http_exchange(server.port, "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
    check_data_dir(server.data_dir(), users);

    // What the server serves is the file, never a temporary one beside it.
    for (const auto& [name, cookie] : cookies) {
      const fs::path world = server.data_dir() / "worlds" / (name + ".json");
      HttpResponse login = api_call(server.port, "POST", "/api/login", credentials_body(name, "pw12"));
      if (login.status != 200) continue;  // its signup reply may have been lost with the account
      HttpResponse fetched = api_call(server.port, "GET", "/api/world", std::nullopt, session_cookie_of(login));
      if (fs::exists(world)) {
        EXPECT_EQ(fetched.status, 200) << name;
        EXPECT_TRUE(fetched.body == read_whole_file(world).bytes) << name;
      } else {
        EXPECT_EQ(fetched.status, 404) << name;
      }
      break;  // one login per round keeps the test short
    }
  }
  std::cout << "[crash] 12 kills, " << kills_mid_stream << " in the middle of an exchange\n";
}

// Users deleting their own accounts while the server is killed at random
// moments: a world file never outlives its account (the next owner of the
// name would find it), and an answered delete left neither behind.
TEST(CrashSafety, KillsDuringUsersOwnDeletesNeverLeaveAWorldWithoutItsAccount) {
  TestServer server;
  std::mt19937 rng = seeded_generator();
  int deletes_answered = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A client address of its own each round: a round's signups and deletes
    // fit in one attempt budget.
    const std::string source = "127.0.0." + std::to_string(round + 2);
    auto call = [&](std::string_view method, std::string_view path, std::optional<std::string_view> body,
                    std::optional<std::string_view> cookie) {
      RawConnection connection = RawConnection::connect_from(source, server.port);
      connection.send(api_request(method, path, body, cookie));
      return connection.read_response();
    };
    std::vector<std::pair<std::string, std::string>> accounts;
    for (int i = 0; i < 8; ++i) {
      const std::string name = "d" + std::to_string(round) + "-" + std::to_string(i);
      HttpResponse created = call("POST", "/api/signup", credentials_body(name, "pw12"), std::nullopt);
      ASSERT_EQ(created.status, 200) << created.body;
      const std::string cookie = session_cookie_of(created);
      ASSERT_EQ(call("PUT", "/api/world", document(name, 0, rng), cookie).status, 200);
      accounts.emplace_back(name, cookie);
    }
    const pid_t pid = server.process->pid();
    const auto delay = std::chrono::milliseconds(5 + rng() % 150);
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
    });
    std::vector<std::string> deleted;
    try {
      for (const auto& [name, cookie] : accounts) {
        if (call("POST", "/api/account/delete", R"({"pass":"pw12"})", cookie).status != 200) break;
        deleted.push_back(name);
      }
    } catch (const std::exception&) {
      // the kill cut an exchange short
    }
    killer.join();
    deletes_answered += static_cast<int>(deleted.size());
    server.restart();
    const std::optional<UserStore> store = parse_users_file(read_whole_file(server.data_dir() / "users.json").bytes);
    ASSERT_TRUE(store);
    for (const auto& [name, cookie] : accounts) {
      const bool has_account = find_user(*store, name) != nullptr;
      const bool has_world = fs::exists(server.data_dir() / "worlds" / (name + ".json")) ||
                             fs::exists(server.data_dir() / "worlds" / (name + ".json.tmp"));
      EXPECT_TRUE(has_account || !has_world) << name << ": a world outlived its account";
      if (std::find(deleted.begin(), deleted.end(), name) != deleted.end()) {
        EXPECT_FALSE(has_account || has_world) << name << ": an answered delete left something";
      }
    }
  }
  std::cout << "[crash] " << deletes_answered << " deletes answered across 6 kills\n";
}

TEST(CrashSafety, KillsDuringConcurrentSignupsAndSavesLoseNoAnsweredWrite) {
  TestServer server;
  std::mt19937 rng = seeded_generator();
  std::map<std::string, UserLog> users;

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kClients = 6;
    // Each client signs up users of its own and saves their worlds, so that
    // signups share accounts writes and saves of different users overlap.
    std::vector<std::map<std::string, UserLog>> logs(kClients);
    std::vector<unsigned> seeds;
    for (int client = 0; client < kClients; ++client) seeds.push_back(rng());
    std::atomic<int> signups_answered = 0;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
      clients.emplace_back([&, client] {
        std::mt19937 local(seeds[client]);
        std::map<std::string, UserLog>& log = logs[client];
        try {
          for (int k = 0;; ++k) {
            const std::string name = "c" + std::to_string(round) + "-" + std::to_string(client) + "-" + std::to_string(k);
            UserLog& user = log[name];
            HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body(name, "pw12"));
            if (created.status != 200) return;
            user.signup_answered = true;
            ++signups_answered;
            const std::string cookie = session_cookie_of(created);
            for (int put = 0; put < 3; ++put) {
              user.sent.push_back(document(name, user.sent.size(), local));
              if (api_call(server.port, "PUT", "/api/world", user.sent.back(), cookie).status != 200) return;
              user.saved = user.sent.size() - 1;
            }
          }
        } catch (const std::exception&) {
          // the kill cut an exchange short
        }
      });
    }
    // The kill lands at a random moment once work is under way, however slow
    // the build (a sanitized one hashes many times slower).
    for (auto until = std::chrono::steady_clock::now() + 30s;
         signups_answered == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    server.process->send_signal(SIGKILL);
    for (std::thread& client : clients) client.join();
    for (auto& log : logs) users.merge(log);
    server.restart();
    ASSERT_EQ(http_exchange(server.port, "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
    check_data_dir(server.data_dir(), users);
  }
  std::size_t answered = 0;
  for (const auto& [name, log] : users) answered += log.signup_answered;
  std::cout << "[crash] " << answered << " signups answered across 6 kills\n";
  EXPECT_GT(answered, 0u);
}

// A small file system that fills up, mounted over the data directory.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  std::string error_;
};

// Fills the file system holding `path` until a write fails.
void fill(const fs::path& path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'f');
  while (filler.write(block.data(), block.size())) filler.flush();
}

TEST(CrashSafety, FullDiskRefusesWritesKeepsFilesAndRecovers) {
  TestServer server;
  SmallFileSystem small(server.data_dir());
  if (!small.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.error();
  fs::create_directory(server.data_dir() / "worlds");

  const std::string alice =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12")));
  ASSERT_FALSE(alice.empty());
  const std::string world = R"({"level":7})";
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", world, alice).status, 200);
  const std::string users_before = read_whole_file(server.data_dir() / "users.json").bytes;

  fill(server.data_dir() / "filler");
  constexpr std::string_view kHiccup = R"({"error":"storage hiccup, try again"})";
  HttpResponse signup = api_call(server.port, "POST", "/api/signup", credentials_body("bob", "pw12"));
  EXPECT_EQ(signup.status, 500);
  EXPECT_EQ(signup.body, kHiccup);
  std::string large = "[";
  large.append(20000, '1').append("]");
  HttpResponse put = api_call(server.port, "PUT", "/api/world", large, alice);
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, kHiccup);
  const std::string log = server.process->stderr_lines(3);
  EXPECT_EQ(log.substr(log.find('\n') + 1),
            "users.json write failed: No space left on device (os error 28)\n"
            "world write failed for alice: No space left on device (os error 28)\n");
  EXPECT_EQ(read_whole_file(server.data_dir() / "users.json").bytes, users_before);
  EXPECT_EQ(read_whole_file(server.data_dir() / "worlds" / "alice.json").bytes, world);
  EXPECT_FALSE(fs::exists(server.data_dir() / "users.json.tmp"));
  EXPECT_FALSE(fs::exists(server.data_dir() / "worlds" / "alice.json.tmp"));

  fs::remove(server.data_dir() / "filler");
  EXPECT_EQ(api_call(server.port, "POST", "/api/signup", credentials_body("bob", "pw12")).status, 200);
  EXPECT_EQ(api_call(server.port, "PUT", "/api/world", "[2]", alice).status, 200);
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, alice).body, "[2]");
}

}  // namespace
}  // namespace strov::test
