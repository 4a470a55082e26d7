// Hostile clients on the real binary: thousands of idle and slow connections,
// a connection flood past the cap, oversized and malformed framing. The server
// answers or closes cleanly, keeps serving others, stays within bounded
// memory, and never writes a secret to its log.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";

// Lets this process hold as many sockets as it may; returns how many that is.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::chrono::microseconds timed_ping(std::uint16_t port) {
  const auto start = Clock::now();
  HttpResponse response = http_exchange(port, kPing);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  EXPECT_EQ(response.status, 200);
  return took;
}

TEST(Hostile, IdleAndSlowHeaderConnectionsDoNotStopPings) {
  if (raise_descriptor_limit() < 2400) GTEST_SKIP() << "this process may not open 2,300 sockets";
  TestServer server;
  std::vector<RawConnection> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(RawConnection::connect(server.port));
  std::vector<RawConnection> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(RawConnection::connect(server.port));
    slow.back().send("G");
  }
  const std::string trickle = "ET /api/ping HTTP/1.1\r\nX-Slow: ";
  std::vector<std::chrono::microseconds> pings;
  for (std::size_t second = 0; second < 5; ++second) {
    for (RawConnection& connection : slow) connection.try_send(trickle.substr(second, 1));
    for (int i = 0; i < 10; ++i) pings.push_back(timed_ping(server.port));
    std::this_thread::sleep_for(1s);
  }
  std::sort(pings.begin(), pings.end());
  std::cout << "[hostile] 2000 idle + 300 slow-header connections held; ping median " << pings[pings.size() / 2].count()
            << " us, slowest " << pings.back().count() << " us; server resident "
            << resident_kib(server.process->pid()) << " KiB\n";
  RecordProperty("ping_slowest_us", static_cast<int>(pings.back().count()));
  // Bound for a loaded two-core machine: a ping waiting on held connections
  // would take the header deadline, 10 s.
  EXPECT_LT(pings.back(), 2s);
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

TEST(Hostile, FloodPastTheCapLeavesTheServerServing) {
  raise_descriptor_limit();
  TestServer server({.open_files_limit = 300});
  std::vector<RawConnection> flood;
  for (int i = 0; i < 600; ++i) {
    try {
      flood.push_back(RawConnection::connect(server.port));
    } catch (const std::exception&) {
      break;  // the backlog is full too: the flood has done its worst
    }
  }
  EXPECT_GT(flood.size(), 236u) << "the flood did not reach past the cap";
  flood.clear();
  // Served again once the flood is gone (connections that waited in the
  // backlog are accepted and dropped first).
  HttpResponse response;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    try {
      response = http_exchange(server.port, kPing);
      if (response.status == 200) break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

// Each gets a refusal or a close, never a crash or a hang, and the server's
// memory stays put.
TEST(Hostile, OversizedAndMalformedFramingIsRefused) {
  TestServer server;
  const std::string cookie =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12")));
  ASSERT_FALSE(cookie.empty());
  std::string many_headers = "GET /api/ping HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 10000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string put_head = "PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie + "\r\n";
  struct Case {
    std::string what;
    std::string bytes;
    int status;  // 0: a clean close without a reply is as good
  };
  const Case cases[] = {
      {"10,000 headers", many_headers, 400},
      {"a 1 MiB header line", "GET /api/ping HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n",
       400},
      {"a chunk size past 64 bits", put_head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nxx", 400},
      // What arrived before the client gave up is judged as the body: not
      // JSON here, so refused.
      {"a huge chunk that never comes", put_head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFF\r\n[1,2", 400},
      {"Content-Length 2^63", put_head + "Content-Length: 9223372036854775808\r\n\r\n[1", 400},
      {"Content-Length 2^64", put_head + "Content-Length: 18446744073709551616\r\n\r\n[]", 400},
      {"two Content-Lengths", put_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[]", 400},
  };
  const long before = resident_kib(server.process->pid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection client = RawConnection::connect(server.port);
    client.try_send(c.bytes);
    client.shutdown_write();
    try {
      HttpResponse response = client.read_response(false, 10s);
      EXPECT_EQ(response.status, c.status);
    } catch (const std::exception& error) {
      EXPECT_EQ(c.status, 0) << error.what();
    }
    EXPECT_TRUE(client.closed_by_peer(5s));
    EXPECT_EQ(http_exchange(server.port, kPing).status, 200);
  }
  const long after = resident_kib(server.process->pid());
  std::cout << "[hostile] resident before the framing cases " << before << " KiB, after " << after << " KiB\n";
  EXPECT_LT(after, before + 16 * 1024) << "memory grew by more than 16 MiB";
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

TEST(Hostile, PipelinedRequestsAroundAnUnreadBodyStayInStep) {
  TestServer server;
  RawConnection client = RawConnection::connect(server.port);
  // The body of a request no handler reads holds what looks like a request;
  // it must be skipped, not answered.
  const std::string smuggled = "GET /api/nothing HTTP/1.1\r\nHost: t\r\n\r\n";
  client.send(kPing + "POST /api/ping HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
              "\r\n\r\n" + smuggled + kPing);
  EXPECT_EQ(client.read_response().status, 200);
  EXPECT_EQ(client.read_response().status, 404);  // POST /api/ping: no such route
  HttpResponse last = client.read_response();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, R"({"ok":true})");
}

TEST(Hostile, NoSecretReachesTheLog) {
  TestServer server;
  const std::string password = "correct horse battery staple";
  HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body("alice", password));
  ASSERT_EQ(created.status, 200);
  const std::string cookie = session_cookie_of(created);
  api_call(server.port, "POST", "/api/login", credentials_body("alice", "wrong " + password));
  api_call(server.port, "POST", "/api/login", credentials_body("alice", password));
  api_call(server.port, "PUT", "/api/world", R"({"secret":"treasure map"})", cookie);
  api_call(server.port, "POST", "/api/logout", std::nullopt, cookie);
  // A failing save logs a line; even then nothing secret goes with it.
  std::filesystem::remove_all(server.data_dir() / "worlds");
  const std::string fresh = session_cookie_of(api_call(server.port, "POST", "/api/login", credentials_body("alice", password)));
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", R"({"secret":"treasure map"})", fresh).status, 500);

  const std::string log = server.process->stderr_lines(2);
  const std::string record = read_whole_file(server.data_dir() / "users.json").bytes;
  for (const std::string& secret : {password, cookie.substr(cookie.find('=') + 1), fresh.substr(fresh.find('=') + 1),
                                    std::string("$argon2"), std::string("treasure")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret << ":\n" << log;
  }
  EXPECT_NE(record.find("$argon2id$"), std::string::npos);
  EXPECT_EQ(server.process->stdout_text(), "");
}

}  // namespace
}  // namespace strov::test
