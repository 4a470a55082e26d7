// Hostile clients on the real binary: thousands of idle and slow connections,
// a connection flood past the cap, oversized and malformed framing. The server
// answers or closes cleanly, keeps serving others, stays within bounded
// memory, and never writes a secret to its log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/file_read.h"
#include "support/api_client.h"
#include "support/descriptor_limit.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";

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
  // From many addresses, each within its share of the connection cap.
  const auto source = [](int i) { return "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
  std::vector<RawConnection> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(RawConnection::connect_from(source(i % 20 * 200 + i / 20), server.port));
  std::vector<RawConnection> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(RawConnection::connect_from(source(i % 20 * 200 + 100 + i / 20), server.port));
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
      // Ten from each address, within each one's share of the cap.
      flood.push_back(RawConnection::connect_from("127.3.0." + std::to_string(i / 10 + 1), server.port));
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
      // Framing that must be whole before it is parsed, past the read buffer.
      {"a 100 KB chunk-size line", "GET /api/ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        std::string(100'000, '0'),
       400},
      {"100 KB of chunk extensions", put_head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(100'000, 'e'),
       400},
      {"a 100 KB trailer", put_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-T: " +
                               std::string(100'000, 't'),
       400},
      {"a malformed chunk in a body a handler reads",
       put_head + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]xx\r\n0\r\n\r\n", 400},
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

// Sanitized builds keep freed memory in quarantine and shadow what they
// allocate, so the server's resident set grows more for the same work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerMemoryFactor = 4;
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif

// Streams `bytes` over and over, up to `total` bytes, until the server stops
// taking them; returns the server's resident KiB right after, while the
// connection is still open.
long resident_after_streaming(RawConnection& client, pid_t server, char byte, std::size_t total) {
  const std::string piece(1 << 20, byte);
  for (std::size_t sent = 0; sent < total && client.try_send(piece); sent += piece.size()) {
  }
  return resident_kib(server);
}

// Inputs that once cost the server unbounded memory, CPU or connection slots.
// After each, its memory is within a few MiB of where it started and a ping
// from another address is answered.
TEST(Hostile, HostileInputsCostBoundedMemoryAndLeaveOthersServed) {
  raise_descriptor_limit();
  // A connection cap of 320: 20 per client, 80 for the trusted proxy.
  TestServer server({.open_files_limit = 384, .extra_env = {"STROV_TRUSTED_PROXIES=127.4.0.9"}});
  const std::string salt_and_tag = "$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I";
  {
    std::ofstream users(server.data_dir() / "users.json");
    users << R"({"forever": "$argon2id$v=19$m=19456,t=4294967295,p=1)" << salt_and_tag << R"(",)"
          << R"("hog": "$argon2id$v=19$m=4294967295,t=1,p=1)" << salt_and_tag << R"("})";
  }
  server.restart();
  const std::string cookie =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("alice", "pw12")));
  ASSERT_FALSE(cookie.empty());
  const pid_t pid = server.process->pid();
  constexpr std::size_t kFlood = 50'000'000;

  struct Case {
    std::string what;
    std::function<long()> attack;  // returns the server's resident KiB at the attack's worst
    long allowed_kib = 8 * 1024;   // growth allowed at that worst, over the resident set before it
  };
  const auto stream_after = [&](std::string head, char byte) {
    return [&, head, byte] {
      RawConnection client = RawConnection::connect(server.port);
      client.try_send(head);
      const long resident = resident_after_streaming(client, pid, byte, kFlood);
      EXPECT_TRUE(client.closed_by_peer(5s));
      return resident;
    };
  };
  const std::string chunked_ping = "GET /api/ping HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_signup =
      "POST /api/signup HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"a chunk-size line that never ends", stream_after(chunked_ping + "1", '0')},
      {"chunk extensions that never end", stream_after(chunked_ping + "1;", 'a')},
      {"a trailer that never ends", stream_after(chunked_signup + "2\r\n{}\r\n0\r\nX-T: ", 'a')},
      {"one address holding its share of the connections",
       [&] {
         std::vector<RawConnection> held;
         for (int i = 0; i < 20; ++i) {
           held.push_back(RawConnection::connect_from("127.4.0.1", server.port));
           held.back().send(kPing);
           EXPECT_EQ(held.back().read_response().status, 200) << "connection " << i;
         }
         RawConnection one_more = RawConnection::connect_from("127.4.0.1", server.port);
         one_more.try_send(kPing);
         EXPECT_TRUE(one_more.closed_by_peer(5s));
         EXPECT_EQ(one_more.read_available(0ms), "");
         // A trusted proxy carries many clients and may hold more.
         std::vector<RawConnection> proxied;
         for (int i = 0; i < 25; ++i) {
           proxied.push_back(RawConnection::connect_from("127.4.0.9", server.port));
           proxied.back().send(kPing);
           EXPECT_EQ(proxied.back().read_response().status, 200) << "proxy connection " << i;
         }
         return resident_kib(pid);
       }},
      {"stored records whose costs have no end",
       [&] {
         for (std::string_view name : {"forever", "hog"}) {
           HttpResponse refused = api_call(server.port, "POST", "/api/login", credentials_body(name, "any pass"));
           EXPECT_EQ(refused.status, 401) << name;
           EXPECT_EQ(refused.body, R"({"error":"wrong name or password"})") << name;
         }
         return resident_kib(pid);
       }},
      {"uploads stalled past their first piece",
       [&] {
         // Each announces 4 MiB and sends 300 KB: it should hold about that much, not 4 MiB.
         std::vector<RawConnection> uploads;
         for (int i = 0; i < 12; ++i) {
           uploads.push_back(RawConnection::connect_from("127.6.0." + std::to_string(i + 1), server.port));
           uploads.back().send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
                               "\r\nContent-Length: 4194304\r\n\r\n[" + std::string(300'000, ' '));
         }
         std::this_thread::sleep_for(300ms);  // for the server to take what was sent
         return resident_kib(pid);
       },
       16 * 1024},
      {"a 5 MiB top-level number",
       [&] {
         HttpResponse put = api_call(server.port, "PUT", "/api/world", std::string(5 << 20, '7'), cookie);
         EXPECT_EQ(put.status, 400);
         EXPECT_EQ(put.body, R"({"error":"not valid JSON"})");
         EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).status, 404);
         return resident_kib(pid);
       },
       24 * 1024},  // the body's pieces and the joined text, while it is checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long before = resident_kib(pid);
    const long worst = c.attack();
    std::cout << "[hostile] " << c.what << ": resident " << before << " KiB before, " << worst << " KiB at worst\n";
    EXPECT_LT(worst, before + c.allowed_kib * kSanitizerMemoryFactor);
    RawConnection other = RawConnection::connect_from("127.4.0.2", server.port);
    other.send(kPing);
    EXPECT_EQ(other.read_response().status, 200);
  }
  // A document followed by white space up to the cut is still kept whole.
  HttpResponse padded = api_call(server.port, "PUT", "/api/world", "[1]" + std::string(5 << 20, ' '), cookie);
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, R"({"bytes":4194304,"ok":true})");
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

// Connections that try to keep every slot of the scrape listener, renewed as
// soon as the server closes one: the way each holds its connections.
enum class ScrapeHold { silent, trickle, scrape_now_and_then };

// Keeps `count` connections to `port` from the addresses `peers` in turn,
// holding each the `hold` way, until destroyed.
class ScrapeLockAttempt {
 public:
  ScrapeLockAttempt(std::uint16_t port, std::vector<std::string> peers, std::size_t count, ScrapeHold hold)
      : thread_([=, this] { run(port, peers, count, hold); }) {}
  ~ScrapeLockAttempt() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(std::uint16_t port, const std::vector<std::string>& peers, std::size_t count, ScrapeHold hold) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<std::optional<RawConnection>> held(count);
    std::vector<std::size_t> sent(count, 0);
    while (!stop_) {
      for (std::size_t i = 0; i < count && !stop_; ++i) {
        try {
          if (!held[i]) {
            held[i] = RawConnection::connect_from(peers[i % peers.size()], port);
            sent[i] = 0;
          }
          bool alive = true;
          switch (hold) {
            case ScrapeHold::silent:
              alive = !held[i]->closed_by_peer(1ms);
              break;
            case ScrapeHold::trickle:  // one byte of a head at a time, never the end of it
              alive = held[i]->try_send(request.substr(sent[i]++ % (request.size() - 2), 1)) &&
                      !held[i]->closed_by_peer(1ms);
              break;
            case ScrapeHold::scrape_now_and_then:
              alive = held[i]->try_send(request) && held[i]->read_response().status == 200;
              break;
          }
          if (!alive) held[i].reset();
        } catch (const std::runtime_error&) {
          held[i].reset();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whatever a few peers do to keep the scrape listener's slots, a scraper
// from another address is answered. (Before: reset at once.)
TEST(Hostile, NoOneKeepsTheScrapeListenersSlots) {
  MeteredServer metered;
  const std::vector<std::string> one_peer = {"127.3.0.1"};
  const std::vector<std::string> four_peers = {"127.3.0.1", "127.3.0.2", "127.3.0.3", "127.3.0.4"};
  struct Case {
    std::string_view what;
    const std::vector<std::string>& peers;
    ScrapeHold hold;
  };
  const Case cases[] = {
      {"16 silent from one peer", one_peer, ScrapeHold::silent},
      {"16 silent from four peers", four_peers, ScrapeHold::silent},
      {"16 trickling a head from four peers", four_peers, ScrapeHold::trickle},
      {"16 scraping now and then from one peer", one_peer, ScrapeHold::scrape_now_and_then},
      {"16 scraping now and then from four peers", four_peers, ScrapeHold::scrape_now_and_then},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScrapeLockAttempt attempt(metered.metrics_port, c.peers, 16, c.hold);
    std::this_thread::sleep_for(500ms);  // every slot taken
    for (int scrape = 0; scrape < 4; ++scrape) {
      try {
        RawConnection scraper = RawConnection::connect_from("127.3.0.200", metered.metrics_port);
        scraper.send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        // Generous, for a loaded machine and sanitizers; the answer is immediate.
        EXPECT_EQ(scraper.read_response(false, 10s).status, 200) << "scrape " << scrape;
      } catch (const std::runtime_error& error) {
        ADD_FAILURE() << "scrape " << scrape << ": " << error.what();
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  EXPECT_FALSE(metered.server.process->wait_exit(0ms));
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

namespace strov::test {
namespace {

// A login to a stored record that names a gigabyte of memory (within the
// bounds a record may name): while its hash faults that memory in, requests
// on fresh connections from another address are still answered at once. The
// hash once held the process's memory-map lock for the whole gigabyte, and
// every thread that then mapped memory (the allocator making an arena for a
// thread's first connection, or growing or trimming its heap) waited for it:
// fresh connections took seconds on a machine where memory is slow to touch.
TEST(Hostile, CostlyRecordLoginLeavesFreshConnectionsServed) {
  TestServer server;
  {
    // Its tag matches no password: a login hashes in full and is refused.
    std::ofstream users(server.data_dir() / "users.json");
    users << R"({"costly": "$argon2id$v=19$m=1048576,t=1,p=1$c2FsdHNhbHRzYWx0)"
          << R"($AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I"})";
  }
  server.restart();  // with no connection yet on any of its threads

  std::atomic<bool> login_answered{false};
  HttpResponse login;
  std::thread login_client([&] {
    RawConnection client = RawConnection::connect_from("127.8.0.1", server.port);
    const std::string body = credentials_body("costly", "any pass");
    client.send("POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    login = client.read_response(false, 60s);
    login_answered = true;
  });
  std::vector<std::chrono::milliseconds> during;  // fresh-connection requests begun before the login's reply
  while (!login_answered) {
    const auto start = Clock::now();
    RawConnection probe = RawConnection::connect_from("127.8.0.2", server.port);
    probe.send("GET /api/me HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(probe.read_response(false, 30s).status, 401);
    if (!login_answered) during.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    std::this_thread::sleep_for(10ms);
  }
  login_client.join();
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.body, R"({"error":"wrong name or password"})");
  ASSERT_GE(during.size(), 3u) << "the hash ended before the requests could be made during it";
  const auto slowest = *std::max_element(during.begin(), during.end());
  std::cout << "[hostile] " << during.size() << " fresh-connection requests during a 1 GiB hash, slowest "
            << slowest.count() << " ms\n";
  // Bound for a loaded two-core machine under a sanitizer; the fault took
  // 2.4 to 4.3 s where memory was slow to touch, and this takes a few ms.
  EXPECT_LT(slowest, 1s);
}

}  // namespace
}  // namespace strov::test
