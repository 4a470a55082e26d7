// A stop by SIGTERM on the real binary: the listener closes at once, idle
// kept-alive connections close, requests under way are answered (a body
// still arriving at the drain's deadline with 503 "server shutting down"),
// the process exits 0, and what was answered 200 is on disk for the next
// start. A second signal ends the process at once.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "e2e/storage_mode.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::string_view kShuttingDown = R"({"error":"server shutting down, try again"})";

std::string drain_setting(int seconds) { return "STROV_DRAIN_SECONDS=" + std::to_string(seconds); }

// Each client its own loopback address: the rate limit and the per-client
// part of the buffer budget then hold up none of them.
std::string client_address(int client) {
  return "127.31." + std::to_string(client / 250) + "." + std::to_string(client % 250 + 1);
}

std::string signup_from(const std::string& address, std::uint16_t port, const std::string& user) {
  RawConnection connection = RawConnection::connect_from(address, port);
  connection.send(api_request("POST", "/api/signup", credentials_body(user, "pw-" + user)));
  HttpResponse created = connection.read_response(false, 60s);
  EXPECT_EQ(created.status, 200) << user << ": " << created.body;
  return session_cookie_of(created);
}

// A fresh session of `user`, whose password signup_from set.
std::string login_from(const std::string& address, std::uint16_t port, const std::string& user) {
  RawConnection connection = RawConnection::connect_from(address, port);
  connection.send(api_request("POST", "/api/login", credentials_body(user, "pw-" + user)));
  HttpResponse opened = connection.read_response(false, 30s);
  EXPECT_EQ(opened.status, 200) << user << " cannot log in: " << opened.body;
  return session_cookie_of(opened);
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reply, or none when the connection ended first (or nothing came in time).
std::optional<HttpResponse> reply_or_none(RawConnection& connection, std::chrono::milliseconds timeout = 60s) {
  try {
    return connection.read_response(false, timeout);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The shape of the issue's case: 100 uploads of 4 MiB and 50 signups in
// flight when SIGTERM comes (fewer under a sanitizer, same shape), on files
// and on a database. Each upload's body goes out in pieces over most of a
// second, so some are still arriving, some are being saved and some answered
// when the signal lands.
class DrainInFlight : public StorageModeTest {};

TEST_P(DrainInFlight, EverythingAnsweredBeforeTheStopIsKeptAfterTheRestart) {
  constexpr int kUploads = kSanitized ? 24 : 100;
  constexpr int kSignups = kSanitized ? 12 : 50;
  constexpr int kDrainSeconds = 3;
  constexpr std::size_t kPieces = 16;
  constexpr std::size_t kPieceBytes = 256 * 1024;
  TestServer server(server_options({.extra_env = {drain_setting(kDrainSeconds)}}));

  std::vector<std::string> cookies(kUploads);
  {
    std::vector<std::thread> signups;
    for (int i = 0; i < kUploads; ++i) {
      signups.emplace_back([&, i] {
        cookies[i] = signup_from(client_address(i / 4), server.port, "up" + std::to_string(i));
      });
    }
    for (std::thread& t : signups) t.join();
  }
  // Every document is its own prefix, the shared pad and the same end, sent
  // as they are rather than built 100 times over.
  const std::string pad(kPieces * kPieceBytes - 64, 'x');
  const std::string end = "\"}";
  auto prefix_of = [](int i) { return "{\"n\":" + std::to_string(i) + ",\"pad\":\""; };
  auto document_of = [&](int i) { return prefix_of(i) + pad + end; };

  std::mutex mutex;
  std::condition_variable changed;
  int upload_replies_in = 0;
  std::vector<std::optional<HttpResponse>> upload_replies(kUploads);
  std::vector<std::optional<HttpResponse>> signup_replies(kSignups);
  auto note_upload_reply = [&] {
    std::lock_guard lock(mutex);
    ++upload_replies_in;
    changed.notify_all();
  };

  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      const std::string prefix = prefix_of(i);
      RawConnection connection = RawConnection::connect_from(client_address(i / 4), server.port);
      connection.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookies[i] + "\r\nContent-Length: " +
                      std::to_string(prefix.size() + pad.size() + end.size()) + "\r\n\r\n" + prefix);
      bool sent = true;
      for (std::size_t at = 0; sent && at < pad.size(); at += kPieceBytes) {
        sent = connection.try_send(std::string_view(pad).substr(at, kPieceBytes));
        std::this_thread::sleep_for(50ms);
      }
      if (sent) connection.try_send(end);
      upload_replies[i] = reply_or_none(connection);
      note_upload_reply();
    });
  }
  for (int i = 0; i < kSignups; ++i) {
    clients.emplace_back([&, i] {
      // Spread over the signal: the later ones find the listener closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(60 * (i % 25)));
      const std::string user = "new" + std::to_string(i);
      try {
        // Two signups per client address, after the uploads' four.
        RawConnection connection =
            RawConnection::connect_from(client_address(kUploads / 4 + 1 + i / 2), server.port);
        if (connection.try_send(api_request("POST", "/api/signup", credentials_body(user, "pw-" + user)))) {
          signup_replies[i] = reply_or_none(connection);
        }
      } catch (const std::runtime_error&) {
        // refused: the server had stopped accepting
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return upload_replies_in >= kUploads / 10; }));
  }
  const Clock::time_point signalled = Clock::now();
  server.process->send_signal(SIGTERM);
  const std::optional<int> status = server.process->wait_exit(std::chrono::seconds(kDrainSeconds + 5 + 20));
  const Clock::duration took = Clock::now() - signalled;
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(status, 0) << server.process->stderr_text();
  EXPECT_LT(took, std::chrono::seconds(kDrainSeconds + 5 + 10));
  const std::string log = server.process->stderr_text();
  EXPECT_NE(log.find("\nstopping: "), std::string::npos) << log;
  EXPECT_NE(log.find("\nstopped after "), std::string::npos) << log;

  // Every upload had sent its head long before the signal, so each is
  // answered unless the drain's last call cut it.
  const bool none_cut = log.find(" cut\n") == std::string::npos;
  server.restart();
  int saved = 0;
  for (int i = 0; i < kUploads; ++i) {
    const std::optional<HttpResponse>& reply = upload_replies[i];
    if (!reply) {
      EXPECT_FALSE(none_cut) << "upload " << i << " got no reply, and the server says it cut none";
      continue;
    }
    const std::string user = "up" + std::to_string(i);
    if (reply->status == 200) {
      ++saved;
      const std::string document = document_of(i);
      EXPECT_EQ(reply->body, R"({"bytes":)" + std::to_string(document.size()) + R"(,"ok":true})");
      const std::string cookie = login_from(client_address(i / 4), server.port, user);
      RawConnection connection = RawConnection::connect(server.port);
      connection.send(api_request("GET", "/api/world", std::nullopt, cookie));
      const HttpResponse stored = connection.read_response(false, 30s);
      EXPECT_EQ(stored.status, 200) << user << " was answered 200 but its world is gone";
      EXPECT_TRUE(stored.body == document) << user << " was answered 200 but its world is not the one sent";
    } else {
      EXPECT_EQ(reply->status, 503) << user << ": " << reply->body;
      EXPECT_EQ(reply->body, kShuttingDown);
    }
  }
  int signed_up = 0;
  for (int i = 0; i < kSignups; ++i) {
    const std::optional<HttpResponse>& reply = signup_replies[i];
    if (!reply) continue;
    const std::string user = "new" + std::to_string(i);
    if (reply->status == 200) {
      ++signed_up;
      login_from(client_address(kUploads / 4 + 1 + i / 2), server.port, user);
    } else {
      EXPECT_EQ(reply->status, 503) << user << ": " << reply->body;
    }
  }
  EXPECT_GT(saved, 0);
  const std::size_t stopping = log.find("stopping: ");
  std::cout << "[drain] " << log.substr(stopping, log.find('\n', stopping) - stopping) << "; " << saved << " of "
            << kUploads << " uploads and " << signed_up << " of " << kSignups << " signups answered 200; exit after "
            << std::chrono::duration<double>(took).count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(, DrainInFlight, testing::ValuesIn(kStorageModes), storage_mode_name);

// A stop with a deep database queue: the worlds table locked, 64 world reads
// waiting on it and six more queued just before the signal, with no time
// for bodies. The queued reads are answered 503 before any connection is
// cut; the six that only start once the first ones time out are still in
// the database at the last call, and are cut with their connections; and
// the process exits when its "stopped after" line says, not once their
// statements time out. Only on a database, where the queue is.
class DrainDatabaseQueue : public StorageModeTest {};

TEST_P(DrainDatabaseQueue, QueuedWorkIsAnswered503AndTheExitComesWhenTheLineSays) {
  constexpr int kWaiting = 64;
  constexpr int kLate = 6;
  TestServer server(server_options({.extra_env = {drain_setting(0), "STROV_DATABASE_CONNECTIONS=8"}}));
  const std::string address = client_address(0);
  const std::string cookie = signup_from(address, server.port, "reader");

  pg::Connected holder = pg::connect_database(*server_options().database_url);
  ASSERT_TRUE(holder.connection) << holder.error;
  ASSERT_TRUE(pg::run_statement(*holder.connection, "BEGIN").ok());
  ASSERT_TRUE(pg::run_statement(*holder.connection, "LOCK TABLE worlds IN ACCESS EXCLUSIVE MODE").ok());

  auto send_reads = [&](int n) {
    std::vector<RawConnection> reads;
    for (int i = 0; i < n; ++i) {
      reads.push_back(RawConnection::connect_from(address, server.port));
      reads.back().send(api_request("GET", "/api/world", std::nullopt, cookie));
    }
    return reads;
  };
  std::vector<RawConnection> waiting = send_reads(kWaiting);
  std::this_thread::sleep_for(2500ms);
  std::vector<RawConnection> late = send_reads(kLate);
  std::this_thread::sleep_for(500ms);
  const Clock::time_point signalled = Clock::now();
  server.process->send_signal(SIGTERM);

  for (RawConnection& read : waiting) {
    const std::optional<HttpResponse> reply = reply_or_none(read, 20s);
    ASSERT_TRUE(reply) << "a queued read was cut without a reply";
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->header("Retry-After"), "1");
  }
  EXPECT_EQ(server.process->wait_exit(20s), 0) << server.process->stderr_text();
  const double exited_after = std::chrono::duration<double>(Clock::now() - signalled).count();
  const std::string log = server.process->stderr_text();
  const std::size_t line = log.find("\nstopped after ");
  ASSERT_NE(line, std::string::npos) << log;
  double said = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + line, "\nstopped after %lf s", &said), 1) << log;
  // Without the cut, the exit would wait for the late reads' timeout, 2 s
  // after the line; a sanitizer's exit checks take some time of their own.
  EXPECT_LT(exited_after - said, kSanitized ? 1.5 : 1.0) << log;
  EXPECT_EQ(log.find("database link lost"), std::string::npos) << log;
  std::cout << "[drain] " << log.substr(line + 1, log.find('\n', line + 1) - line - 1) << "; exit after " << exited_after
            << " s\n";
  ASSERT_TRUE(pg::run_statement(*holder.connection, "COMMIT").ok());
}

INSTANTIATE_TEST_SUITE_P(, DrainDatabaseQueue, testing::Values(StorageMode::database), storage_mode_name);

// One upload finishes its body after the signal and is answered (with
// Connection: close); one still trickling at the deadline is answered 503;
// one whose head is not complete is dropped. The process then exits 0, at
// about the deadline.
TEST(Drain, ABodyStillArrivingAtTheDeadlineIsAnswered503) {
  constexpr int kDrainSeconds = 2;
  TestServer server({.extra_env = {drain_setting(kDrainSeconds)}});
  const std::string finishing_cookie = signup_from(client_address(0), server.port, "finishing");
  const std::string trickling_cookie = signup_from(client_address(0), server.port, "trickling");
  const std::string document = "[" + std::string(100'000, '1') + "]";
  auto upload_head = [&document](const std::string& cookie) {
    return "PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
           "\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n";
  };
  RawConnection finishing = RawConnection::connect(server.port);
  finishing.send(upload_head(finishing_cookie) + document.substr(0, 1000));
  RawConnection trickling = RawConnection::connect(server.port);
  trickling.send(upload_head(trickling_cookie) + document.substr(0, 1000));
  RawConnection half_head = RawConnection::connect(server.port);
  half_head.send("GET /api/ping HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(300ms);  // each has been read as far as it went

  const Clock::time_point signalled = Clock::now();
  server.process->send_signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  finishing.send(document.substr(1000));
  const HttpResponse finished = finishing.read_response(false, 10s);
  EXPECT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.header("Connection"), "close");

  std::atomic<bool> replied = false;
  std::thread trickle([&] {
    for (std::size_t at = 1000; !replied && at < document.size() - 1; at += 10) {
      if (!trickling.try_send(document.substr(at, 10))) break;
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::optional<HttpResponse> refused = reply_or_none(trickling, 20s);
  const Clock::duration refused_after = Clock::now() - signalled;
  replied = true;
  trickle.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kShuttingDown);
  EXPECT_EQ(refused->header("Retry-After"), "1");
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_GE(refused_after, std::chrono::seconds(kDrainSeconds) - 100ms);
  EXPECT_TRUE(half_head.closed_by_peer(5s));

  EXPECT_EQ(server.process->wait_exit(10s), 0) << server.process->stderr_text();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(kDrainSeconds + 8));
  const std::string log = server.process->stderr_text();
  EXPECT_NE(log.find("\nstopping: 3 requests in flight, "), std::string::npos) << log;
  EXPECT_NE(log.find("; bodies get 2.0 s\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": 1 request answered 503 at the deadline\n"), std::string::npos) << log;
  server.restart();
  EXPECT_EQ(file_text(server.data_dir() / "worlds" / "finishing.json"), document);
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "worlds" / "trickling.json"));
}

// Kept-alive connections with nothing under way close at once, a new
// connection is refused, and with nothing in flight the process is gone
// long before its deadline.
TEST(Drain, IdleConnectionsCloseAtOnceAndNothingInFlightEndsItPromptly) {
  TestServer server({.extra_env = {drain_setting(60)}});
  std::vector<RawConnection> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(RawConnection::connect(server.port));
    idle.back().send("GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(idle.back().read_response().status, 200);
  }
  const Clock::time_point signalled = Clock::now();
  server.process->send_signal(SIGTERM);
  for (RawConnection& connection : idle) EXPECT_TRUE(connection.closed_by_peer(5s));
  EXPECT_EQ(server.process->wait_exit(10s), 0) << server.process->stderr_text();
  EXPECT_LT(Clock::now() - signalled, 5s);
  EXPECT_THROW(RawConnection::connect_from("127.0.0.1", server.port), std::runtime_error);
  // Each of the three counted once, as idle (or, its reply having only
  // just gone out, as in flight).
  const std::string log = server.process->stderr_text();
  const std::size_t line = log.find("\nstopping: ");
  ASSERT_NE(line, std::string::npos) << log;
  unsigned busy = 0;
  unsigned idle_closed = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + line, "\nstopping: %u %*s in flight, %u", &busy, &idle_closed), 2) << log;
  EXPECT_EQ(busy + idle_closed, 3u) << log;
  EXPECT_NE(log.find(": every request answered\n"), std::string::npos) << log;
}

// While a body keeps the drain waiting, a second signal ends the process at
// once, by that signal.
TEST(Drain, ASecondSignalEndsTheProcessAtOnce) {
  TestServer server({.extra_env = {drain_setting(60)}});
  const std::string cookie = signup_from(client_address(0), server.port, "slow");
  RawConnection slow = RawConnection::connect(server.port);
  slow.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie + "\r\nContent-Length: 1000\r\n\r\n[1");
  std::this_thread::sleep_for(300ms);
  server.process->send_signal(SIGTERM);
  EXPECT_EQ(server.process->wait_exit(1s), std::nullopt) << "the first signal must drain, not end it";
  const Clock::time_point second = Clock::now();
  server.process->send_signal(SIGTERM);
  EXPECT_EQ(server.process->wait_exit(5s), 128 + SIGTERM) << server.process->stderr_text();
  EXPECT_LT(Clock::now() - second, 3s);
}

}  // namespace
}  // namespace strov::test
