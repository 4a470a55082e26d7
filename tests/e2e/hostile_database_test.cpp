// Hostile clients of servers that share a database: what they try against
// the rows and the servers' clocks, each beside a victim from another
// address. A password change ends every session, logins in flight included;
// stalled world reads hold no more memory than their share of the buffer
// budget; logouts with made-up tokens leave nothing behind; a server whose
// clock is off neither counts attempts in a minute of its own nor ends
// anyone's session.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_rows.h"
#include "accounts/password_hash.h"
#include "e2e/storage_mode.h"
#include "pg/connection.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/sanitizer_build.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request from `source` (an address of 127.0.0.0/8) on a connection of its own.
HttpResponse call_from(const std::string& source, std::uint16_t port, std::string_view method, std::string_view target,
                       std::optional<std::string_view> body = std::nullopt,
                       std::optional<std::string_view> cookie = std::nullopt) {
  RawConnection connection = RawConnection::connect_from(source, port);
  connection.send(api_request(method, target, body, cookie));
  return connection.read_response(false, 60s);
}

std::string signed_up_cookie(const std::string& source, std::uint16_t port, std::string_view user,
                             std::string_view pass) {
  return session_cookie_of(call_from(source, port, "POST", "/api/signup", credentials_body(user, pass)));
}

int me_status(const std::string& source, std::uint16_t port, const std::string& cookie) {
  return call_from(source, port, "GET", "/api/me", std::nullopt, cookie).status;
}

class HostileDatabase : public StorageModeTest {
 protected:
  std::string database_url() { return *server_options().database_url; }
};

INSTANTIATE_TEST_SUITE_P(Storage, HostileDatabase, testing::Values(StorageMode::database), storage_mode_name);

// Logins that read the old record before the change and hash after it: none
// may open a session that outlives the change.
TEST_P(HostileDatabase, LoginsInFlightOpenNoSessionThatOutlivesAPasswordChange) {
  // On one CPU the hashes take turns, so most logins are still hashing
  // when the change commits.
  TestServer server(server_options({.cpu = 1}));
  const std::string victim = signed_up_cookie("127.40.0.2", server.port, "bob", "bob-pass");
  ASSERT_FALSE(victim.empty());
  ASSERT_FALSE(signed_up_cookie("127.40.0.1", server.port, "alice", "old-pass").empty());

  constexpr int logins = 30;
  struct Login {
    int status = 0;
    std::string cookie;
    Clock::time_point answered;
  };
  std::vector<Login> results(logins);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < logins; ++i) {
    threads.emplace_back([&, i] {
      // Five addresses, each within its 20 attempts a minute.
      const std::string source = "127.40.1." + std::to_string(i % 5 + 1);
      try {
        HttpResponse reply = call_from(source, server.port, "POST", "/api/login", credentials_body("alice", "old-pass"));
        results[i] = {reply.status, session_cookie_of(reply), Clock::now()};
      } catch (const std::exception&) {
        results[i] = {-1, {}, Clock::now()};
      }
      answered.fetch_add(1);
    });
  }
  while (answered.load() == 0) std::this_thread::sleep_for(1ms);

  // The admin command's change, on a connection of its own.
  pg::Connected admin = pg::connect_database(database_url());
  ASSERT_TRUE(admin.connection) << admin.error;
  const AccountChange changed = set_account_record_row(*admin.connection, "alice", make_password_record("new-pass"));
  const Clock::time_point changed_at = Clock::now();
  for (std::thread& thread : threads) thread.join();
  ASSERT_FALSE(changed.failed) << changed.error;
  ASSERT_TRUE(changed.found);

  int after_change = 0;
  int opened_after_change = 0;
  for (const Login& login : results) {
    EXPECT_TRUE(login.status == 200 || login.status == 401) << login.status;
    if (login.answered > changed_at) {
      ++after_change;
      if (login.status == 200) ++opened_after_change;
    }
  }
  std::cout << "[hostile-db] " << logins << " logins with the old password, " << after_change
            << " answered after the change, " << opened_after_change << " of them 200\n";
  ASSERT_GT(after_change, 0) << "every login was answered before the change: none was in flight";

  // Past the second a server trusts what it cached: every session the old
  // password opened is over, whenever its login was answered.
  std::this_thread::sleep_for(1200ms);
  for (const Login& login : results) {
    if (login.status == 200) {
      EXPECT_EQ(me_status("127.40.2.1", server.port, login.cookie), 401);
    }
  }
  EXPECT_EQ(me_status("127.40.0.2", server.port, victim), 200);
  EXPECT_EQ(call_from("127.40.3.1", server.port, "POST", "/api/login", credentials_body("alice", "new-pass")).status,
            200);
}

// Connections that ask for a large world and read nothing: the documents
// wait for their share of the buffer budget before they are loaded, so the
// server's memory grows by about one client's part of the budget, not by
// one document per connection.
TEST_P(HostileDatabase, StalledWorldReadsHoldNoMoreThanTheirShareOfTheBudget) {
  const std::uint16_t metrics_port = free_loopback_port();
  TestServer server(server_options({.extra_env = {"STROV_METRICS_ADDR=127.0.0.1:" + std::to_string(metrics_port)}}));
  const std::string owner = signed_up_cookie("127.41.0.1", server.port, "alice", "alice-pass");
  const std::string victim = signed_up_cookie("127.41.0.3", server.port, "bob", "bob-pass");
  ASSERT_FALSE(owner.empty());
  ASSERT_FALSE(victim.empty());
  const std::string big = "[\"" + std::string(4 * 1024 * 1024 - 64, 'w') + "\"]";
  ASSERT_EQ(call_from("127.41.0.1", server.port, "PUT", "/api/world", big, owner).status, 200);
  ASSERT_EQ(call_from("127.41.0.3", server.port, "PUT", "/api/world", "{\"small\":1}", victim).status, 200);
  ASSERT_EQ(call_from("127.41.0.1", server.port, "GET", "/api/world", std::nullopt, owner).body, big);
  const long before = resident_kib(server.process->pid());

  std::vector<RawConnection> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(RawConnection::connect_from("127.41.0.2", server.port));
    stalled.back().set_receive_buffer(4096);
    stalled.back().send(api_request("GET", "/api/world", std::nullopt, owner));
  }
  long peak = before;
  double held_peak = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    peak = std::max(peak, resident_kib(server.process->pid()));
    held_peak = std::max(held_peak, sample(scrape_samples(metrics_port), "orvex_strov_buffer_budget_held_bytes"));
    std::this_thread::sleep_for(100ms);
  }
  // The others are served meanwhile, the owner from its own address too.
  const HttpResponse small = call_from("127.41.0.3", server.port, "GET", "/api/world", std::nullopt, victim);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "{\"small\":1}");
  const HttpResponse whole = call_from("127.41.0.1", server.port, "GET", "/api/world", std::nullopt, owner);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
  peak = std::max(peak, resident_kib(server.process->pid()));
  std::cout << "[hostile-db] 100 stalled GETs of a 4 MiB world: resident " << before / 1024 << " -> peak "
            << peak / 1024 << " MiB, budget held at most " << held_peak / (1024 * 1024) << " MiB\n";
  // One document per connection would be 400 MiB; the client's part of the
  // budget is 16 MiB, and a few loads may be on their way through the pool.
  if (kResidentSetShowsBuffers) {
    EXPECT_LT(peak - before, 150 * 1024 * kSanitizerMemoryFactor);
  }
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

std::string random_token(std::mt19937_64& random) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string token(64, '0');
  for (char& c : token) c = digits[random() % 16];
  return token;
}

// Each logout of a token nobody holds is a delete that removes nothing:
// afterwards the server remembers nothing of it.
TEST_P(HostileDatabase, LogoutsWithMadeUpTokensLeaveNoMemoryBehind) {
  TestServer server(server_options());
  const std::string victim = signed_up_cookie("127.42.1.1", server.port, "bob", "bob-pass");
  ASSERT_FALSE(victim.empty());

  constexpr int senders = 8;
  constexpr int batch = 50;
  auto flood = [&](int batches_each) {
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < senders; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937_64 random(1000 + t + batches_each);
        RawConnection connection = RawConnection::connect_from("127.42.0." + std::to_string(t + 1), server.port);
        for (int b = 0; b < batches_each; ++b) {
          std::string requests;
          for (int i = 0; i < batch; ++i) {
            requests += api_request("POST", "/api/logout", std::nullopt, "orvex_session=" + random_token(random));
          }
          connection.send(requests);
          for (int i = 0; i < batch; ++i) {
            if (connection.read_response(false, 30s).status != 200) refused.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return refused.load();
  };
  // A first round lets the allocator's pools grow to their working size.
  ASSERT_EQ(flood(50), 0);
  const long before = resident_kib(server.process->pid());
  const auto started = Clock::now();
  ASSERT_EQ(flood(375), 0);  // 150,000 logouts
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The victim's own logout, amid it all, still ends its session here at once.
  ASSERT_EQ(call_from("127.42.1.1", server.port, "POST", "/api/logout", std::nullopt, victim).status, 200);
  EXPECT_EQ(me_status("127.42.1.1", server.port, victim), 401);
  const long after = resident_kib(server.process->pid());
  std::cout << "[hostile-db] 150,000 logouts with made-up tokens in " << seconds << " s: resident " << before / 1024
            << " -> " << after / 1024 << " MiB\n";
  // Remembering each token for a minute would hold about 40 MiB here.
  if (kResidentSetDropsWhenFreed) {
    EXPECT_LT(after - before, 16 * 1024);
  }
}

// One server's clock is an hour and a half minute ahead, later a month: it
// still counts attempts in the database's minute, tells the same Retry-After
// as the other, and its sweep ends no session that has not ended.
TEST_P(HostileDatabase, AServerWhoseClockIsOffNeitherCountsApartNorEndsSessions) {
  TempDir clock_dir;
  const std::filesystem::path shift_file = clock_dir.path / "shift";
  auto shift_clock = [&shift_file](long seconds) { std::ofstream(shift_file, std::ios::trunc) << seconds; };
  shift_clock(3630);
  TestServer honest(server_options());
  TestServer skewed(server_options({.extra_env = {std::string("LD_PRELOAD=") + STROV_SHIFTED_CLOCK,
                                                  "SHIFTED_CLOCK_FILE=" + shift_file.string()}}));
  const std::string victim = signed_up_cookie("127.43.0.1", honest.port, "alice", "alice-pass");
  ASSERT_FALSE(victim.empty());

  // All attempts in one minute of the database's clock (the same machine's).
  const auto into_minute = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count() % 60;
  if (into_minute > 35) std::this_thread::sleep_for(std::chrono::seconds(61 - into_minute));
  int admitted = 0;
  for (int i = 0; i < 40; ++i) {
    const std::uint16_t port = i % 2 == 0 ? honest.port : skewed.port;
    const HttpResponse reply = call_from("127.43.0.2", port, "POST", "/api/login", credentials_body("alice", "wrong"));
    if (reply.status != 429) ++admitted;
  }
  const HttpResponse from_honest = call_from("127.43.0.2", honest.port, "POST", "/api/login",
                                             credentials_body("alice", "wrong"));
  const HttpResponse from_skewed = call_from("127.43.0.2", skewed.port, "POST", "/api/login",
                                             credentials_body("alice", "wrong"));
  std::cout << "[hostile-db] 40 failing logins over two servers, one 3630 s ahead: " << admitted << " admitted\n";
  EXPECT_LE(admitted, 20);
  EXPECT_EQ(from_honest.status, 429);
  EXPECT_EQ(from_skewed.status, 429);
  const int honest_wait = std::atoi(from_honest.header("Retry-After").value_or("0").c_str());
  const int skewed_wait = std::atoi(from_skewed.header("Retry-After").value_or("0").c_str());
  EXPECT_GE(honest_wait, 1);
  EXPECT_LE(honest_wait, 60);
  EXPECT_LE(std::abs(honest_wait - skewed_wait), 2) << honest_wait << " vs " << skewed_wait;

  // A month ahead: its minute changes at once, so its sweep runs within a
  // second or two. Every session stays, on both servers.
  shift_clock(31L * 24 * 60 * 60);
  int signed_out = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    if (me_status("127.43.0.1", honest.port, victim) != 200) ++signed_out;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(signed_out, 0);
  EXPECT_EQ(me_status("127.43.0.1", skewed.port, victim), 200);
  const std::string opened_there = signed_up_cookie("127.43.0.3", skewed.port, "carol", "carol-pass");
  ASSERT_FALSE(opened_there.empty());
  EXPECT_EQ(me_status("127.43.0.3", honest.port, opened_there), 200);
  EXPECT_FALSE(skewed.process->wait_exit(0ms));
}

}  // namespace
}  // namespace strov::test
