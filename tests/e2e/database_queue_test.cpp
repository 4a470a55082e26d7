// The server's database work when the worlds table is locked (as VACUUM FULL
// or a migration takes it) and one client keeps 64 world reads waiting on
// it: world work holds only its share of the connections, so another
// client's login and an uncached session lookup stay prompt, and a world
// read that waits in the queue past its deadline is answered 503 with a
// retry hint within seconds, not after every read queued before it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/shared_postgres.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnavailable = R"({"error":"storage unavailable, try again"})";
constexpr int kWorldReads = 64;
// Each client its own loopback address: neither's rate limit or buffer
// share then holds up the other.
constexpr std::string_view kHogAddress = "127.37.0.1";
constexpr std::string_view kVictimAddress = "127.37.0.2";

HttpResponse call_from(std::string_view address, std::uint16_t port, std::string_view method, std::string_view target,
                       std::optional<std::string_view> body = std::nullopt,
                       std::optional<std::string_view> cookie = std::nullopt) {
  RawConnection connection = RawConnection::connect_from(std::string(address), port);
  connection.send(api_request(method, target, body, cookie));
  return connection.read_response(false, 30s);
}

std::string signed_in(std::string_view address, std::uint16_t port, std::string_view route, std::string_view user) {
  HttpResponse reply = call_from(address, port, "POST", route, credentials_body(user, "pw-queue"));
  EXPECT_EQ(reply.status, 200) << route << " " << user << ": " << reply.body;
  return session_cookie_of(reply);
}

// Another session's lock on the worlds table, held until released.
class LockedWorlds {
 public:
  explicit LockedWorlds(const std::string& url) : holder_(connect(url)) {
    run("BEGIN");
    run("LOCK TABLE worlds IN ACCESS EXCLUSIVE MODE");
  }
  ~LockedWorlds() { release(); }
  void release() {
    if (std::exchange(held_, false)) run("COMMIT");
  }

 private:
  static pg::Connection connect(const std::string& url) {
    pg::Connected connected = pg::connect_database(url);
    if (!connected.connection) throw std::runtime_error("can't connect: " + connected.error);
    return std::move(*connected.connection);
  }
  void run(const std::string& sql) {
    const pg::StatementResult result = pg::run_statement(holder_, sql);
    EXPECT_TRUE(result.ok()) << sql << ": " << result.error;
  }
  pg::Connection holder_;
  bool held_ = true;
};

// One client with 64 world reads in flight, each sent again when answered,
// until stopped: what came back and how long the first round took.
class WorldReads {
 public:
  WorldReads(std::uint16_t port, std::string cookie) {
    for (int i = 0; i < kWorldReads; ++i) {
      threads_.emplace_back([this, port, cookie] {
        for (bool first = true; !stop_; first = false) {
          const Clock::time_point sent = Clock::now();
          std::optional<HttpResponse> reply;
          try {
            reply = call_from(kHogAddress, port, "GET", "/api/world", std::nullopt, cookie);
          } catch (const std::runtime_error&) {
          }
          record(reply, first, Clock::now() - sent);
        }
      });
    }
  }
  ~WorldReads() { finish(); }
  void finish() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Each reply seen (0: none came), by status and body.
  std::map<std::pair<int, std::string>, int> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool every_503_said_when_to_retry() const {
    std::lock_guard lock(mutex_);
    return retry_hints_ok_;
  }
  // The first round's replies that came within `bound` of being sent.
  int first_round_within(Clock::duration bound) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (Clock::duration took : first_round_) n += took < bound ? 1 : 0;
    return n;
  }
  std::size_t first_round_answered() const {
    std::lock_guard lock(mutex_);
    return first_round_.size();
  }

 private:
  void record(const std::optional<HttpResponse>& reply, bool first, Clock::duration took) {
    std::lock_guard lock(mutex_);
    ++seen_[reply ? std::pair{reply->status, reply->body} : std::pair{0, std::string()}];
    if (reply && reply->status == 503 && reply->header("Retry-After") != "1") retry_hints_ok_ = false;
    if (first && reply) first_round_.push_back(took);
  }
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::string>, int> seen_;
  bool retry_hints_ok_ = true;
  std::vector<Clock::duration> first_round_;
  std::vector<std::thread> threads_;
};

// A server with eight connections (six may go to world work), a hog with a
// saved world and a victim with sessions opened on another server, so that
// this one has none of them cached.
struct QueueScene {
  std::string url = fresh_database_url();
  TestServer server{{.extra_env = {"STROV_DATABASE_CONNECTIONS=8"}, .database_url = url}};
  std::string hog = signed_in(kHogAddress, server.port, "/api/signup", "hog");
  std::vector<std::string> elsewhere_sessions;

  QueueScene() {
    HttpResponse saved = call_from(kHogAddress, server.port, "PUT", "/api/world", R"({"level":1})", hog);
    EXPECT_EQ(saved.status, 200) << saved.body;
    signed_in(kVictimAddress, server.port, "/api/signup", "victim");
    TestServer other{{.database_url = url}};
    for (int i = 0; i < 3; ++i) elsewhere_sessions.push_back(signed_in(kVictimAddress, other.port, "/api/login", "victim"));
  }
};

TEST(DatabaseQueue, ALoginAndAnUncachedSessionLookupStayPromptWhileWorldReadsWaitOnALockedTable) {
  QueueScene scene;
  const std::uint16_t port = scene.server.port;
  LockedWorlds locked(scene.url);
  WorldReads reads(port, scene.hog);
  std::this_thread::sleep_for(1s);  // the reads are queued and running on the lock

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Clock::time_point sent = Clock::now();
    const std::string cookie = signed_in(kVictimAddress, port, "/api/login", "victim");
    EXPECT_LT(Clock::now() - sent, 2500ms) << "login";
    EXPECT_FALSE(cookie.empty());

    sent = Clock::now();
    HttpResponse who = call_from(kVictimAddress, port, "GET", "/api/me", std::nullopt, scene.elsewhere_sessions[i]);
    EXPECT_LT(Clock::now() - sent, 2500ms) << "/api/me";
    EXPECT_EQ(who.status, 200) << who.body;
    EXPECT_EQ(who.body, R"({"user":"victim"})");
  }
  reads.finish();
  // The reads did wait on the lock: none got its world.
  for (const auto& [reply, count] : reads.seen()) {
    EXPECT_EQ(reply.first, 503) << count << " x " << reply.first << " " << reply.second;
  }

  locked.release();
  HttpResponse world = call_from(kHogAddress, port, "GET", "/api/world", std::nullopt, scene.hog);
  EXPECT_EQ(world.status, 200) << world.body;
  EXPECT_EQ(world.body, R"({"level":1})");
}

TEST(DatabaseQueue, AWorldReadQueuedPastTheDeadlineIs503WithARetryHintWithinSeconds) {
  QueueScene scene;
  LockedWorlds locked(scene.url);
  WorldReads reads(scene.server.port, scene.hog);
  for (int i = 0; i < 100 && reads.first_round_answered() < kWorldReads; ++i) std::this_thread::sleep_for(100ms);
  reads.finish();
  ASSERT_EQ(reads.first_round_answered(), static_cast<std::size_t>(kWorldReads));
  // Six run into the 5-second statement timeout; the rest wait their
  // 3 seconds in the queue, rather than 5 s behind every six before them.
  EXPECT_GE(reads.first_round_within(4500ms), kWorldReads - 6 - 2);
  EXPECT_EQ(reads.first_round_within(9s), kWorldReads);
  for (const auto& [reply, count] : reads.seen()) {
    EXPECT_EQ(reply, (std::pair{503, std::string(kUnavailable)})) << count;
  }
  EXPECT_TRUE(reads.every_503_said_when_to_retry());
}

}  // namespace
}  // namespace strov::test
