// Clients that try to hold memory others need, on the real binary: bodies
// that stall or trickle while holding their share of the buffer budget (on
// the 8 MiB build, where a few of them could fill it, from one address or
// from many), signup and login
// bodies larger than they can use, memory for a body that cannot be had,
// and thousands of connections that sent one large head and then sat idle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/descriptor_limit.h"
#include "support/http_client.h"
#include "support/sanitizer_build.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kBadName = R"({"error":"username: 2-20 chars, a-z 0-9 _ -"})";

HttpResponse exchange_from(const std::string& address, std::uint16_t port, const std::string& bytes) {
  RawConnection connection = RawConnection::connect_from(address, port);
  connection.send(bytes);
  return connection.read_response(false, 30s);
}

std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return api_request("POST", path, body, std::nullopt, extra_headers);
}

// A client at `address` that signs up, logs in, fetches and saves its world
// while the attack goes on: each step must be answered 200 within `bound`
// (held up by the attack, each took the body deadline, 60 s).
void victim_is_served(const std::string& address, std::uint16_t port, const std::string& name) {
  constexpr auto bound = 5s;
  struct Step {
    std::string what;
    std::function<HttpResponse()> run;
  };
  std::string cookie;
  const std::string kib_document = "[\"" + std::string(1020, 'v') + "\"]";
  const Step steps[] = {
      {"signup", [&] { return exchange_from(address, port, post("/api/signup", credentials_body(name, "pw12pw12"))); }},
      {"login",
       [&] {
         HttpResponse in = exchange_from(address, port, post("/api/login", credentials_body(name, "pw12pw12")));
         cookie = session_cookie_of(in);
         return in;
       }},
      {"1 KiB world PUT",
       [&] { return exchange_from(address, port, api_request("PUT", "/api/world", kib_document, cookie)); }},
      {"world GET",
       [&] { return exchange_from(address, port, api_request("GET", "/api/world", std::nullopt, cookie)); }},
  };
  for (const Step& step : steps) {
    const auto start = Clock::now();
    HttpResponse response = step.run();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(response.status, 200) << step.what << ": " << response.body;
    EXPECT_LT(took, bound) << step.what;
    std::cout << "[starvation]   victim's " << step.what << ": " << took.count() << " ms\n";
  }
  EXPECT_EQ(exchange_from(address, port, api_request("GET", "/api/world", std::nullopt, cookie)).body, kib_document);
}

// Each attack opens its connections from its own addresses (fresh ones, so
// the rate limit of signup and login does not end it early), keeps them
// while the victim is served from yet another, and drops them after.
TEST(BudgetStarvation, StalledAndTricklingBodiesDelayNoOtherClient) {
  raise_descriptor_limit();
  TestServer server({.binary = STROV_SMALL_BUDGET_BINARY});
  struct Attack {
    std::string what;
    bool signed_in;       // with an account (made from the first address)
    int addresses;
    int per_address;      // connections from each address
    std::string head;     // sent on each connection (a cookie is added when signed in)
    bool trickle;         // a byte on each connection every 100 ms while the victim is served
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const Attack attacks[] = {
      {"stalled logins announcing 4 MiB", false, 8, 16,
       "POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n\r\n{\"user\":", false},
      {"stalled chunked signups", false, 8, 16, "POST /api/signup HTTP/1.1\r\nHost: t\r\n" + chunked + "400\r\n{", false},
      {"trickling chunked logins", false, 8, 16, "POST /api/login HTTP/1.1\r\nHost: t\r\n" + chunked + "FFFFFF\r\n ",
       true},
      {"stalled world PUTs announcing 4 MiB", true, 1, 48,
       "PUT /api/world HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n", false},
      {"trickling chunked world PUTs", true, 1, 48, "PUT /api/world HTTP/1.1\r\nHost: t\r\n", true},
      // Every address within its part, together taking all the budget open
      // to large bodies: the victim's small requests use the part kept for
      // them.
      {"trickling world PUTs announcing 4 MiB from 16 addresses", true, 16, 1,
       "PUT /api/world HTTP/1.1\r\nHost: t\r\nContent-Length: 4194304\r\n", true},
  };
  int attack_number = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    ++attack_number;
    const std::string prefix = "127.10." + std::to_string(attack_number) + ".";
    std::vector<std::string> addresses;
    for (int i = 1; i <= attack.addresses; ++i) addresses.push_back(prefix + std::to_string(i));
    std::string head = attack.head;
    if (attack.signed_in) {
      const std::string name = "attacker" + std::to_string(attack_number);
      const std::string cookie = session_cookie_of(
          exchange_from(addresses[0], server.port, post("/api/signup", credentials_body(name, "pw12pw12"))));
      ASSERT_FALSE(cookie.empty());
      head += "Cookie: " + cookie + "\r\n";
      head += attack.head.find("Content-Length") != std::string::npos ? "\r\n[" : chunked + "FFFFFF\r\n[";
    }
    std::vector<RawConnection> held;
    for (const std::string& address : addresses) {
      for (int i = 0; i < attack.per_address; ++i) {
        held.push_back(RawConnection::connect_from(address, server.port));
        held.back().send(head);
      }
    }
    std::this_thread::sleep_for(300ms);  // every share the attack can have is taken
    std::atomic<bool> trickling = attack.trickle;
    std::thread trickler([&] {
      while (trickling) {
        for (RawConnection& connection : held) connection.try_send(" ");
        std::this_thread::sleep_for(100ms);
      }
    });
    std::cout << "[starvation] " << attack.what << ", " << held.size() << " connections from " << addresses.size()
              << " address(es):\n";
    victim_is_served(prefix + "200", server.port, "victim" + std::to_string(attack_number));
    trickling = false;
    trickler.join();
  }
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

// Signup and login can use a few hundred bytes at most: a body announced
// past 4 KiB is refused unread (no 100 Continue for it), with the 400 of a
// body that is no JSON; one within the cap is read as ever.
TEST(BudgetStarvation, SignupAndLoginBodiesPastTheirCapAreRefusedUnread) {
  TestServer server({.binary = STROV_SMALL_BUDGET_BINARY});
  const auto padded = [](std::string_view user, std::size_t size) {
    std::string body = credentials_body(user, "pw12pw12");
    body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    return body;
  };
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string_view body;  // empty: not checked
  };
  const Case cases[] = {
      {"a signup body of exactly 4 KiB", post("/api/signup", padded("capped", 4096)), 200, {}},
      {"a login body of exactly 4 KiB", post("/api/login", padded("capped", 4096)), 200, {}},
      {"a signup body one byte past it", post("/api/signup", padded("past", 4097)), 400, kBadName},
      {"a login body one byte past it", post("/api/login", padded("capped", 4097)), 400, kBadName},
      {"a chunked login body past it",
       "POST /api/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + padded("capped", 4097) +
           "\r\n0\r\n\r\n",
       400, kBadName},
  };
  int address = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpResponse response = exchange_from("127.10.9." + std::to_string(++address), server.port, c.request);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }

  // 4 MiB announced and held back for 100 Continue: the refusal comes at
  // once, and the connection closes, as the body is never read.
  RawConnection waiting = RawConnection::connect_from("127.10.9.100", server.port);
  waiting.send("POST /api/login HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4194304\r\n\r\n");
  HttpResponse refused = waiting.read_response(false, 5s);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, kBadName);
  EXPECT_TRUE(waiting.closed_by_peer(5s));
}

// Memory for a body that cannot be had ends that request with the busy
// reply; the server and the connections of others go on.
TEST(BudgetStarvation, AFailedBodyAllocationIsAnsweredBusyAndTheServerGoesOn) {
  if (!kMappingsCanBeInterposed) GTEST_SKIP() << "the sanitizer's runtime maps through the stand-in";
  constexpr std::size_t kUnmappable = 3'000'000;  // the only mapping of this size is the body's
  TestServer server({.extra_env = {std::string("LD_PRELOAD=") + STROV_FAILING_MMAP,
                                   "FAILING_MMAP_BYTES=" + std::to_string(kUnmappable)}});
  const std::string cookie =
      session_cookie_of(api_call(server.port, "POST", "/api/signup", credentials_body("ada", "pw12pw12")));
  ASSERT_FALSE(cookie.empty());
  const std::string document = "\"" + std::string(kUnmappable - 2, 'd') + "\"";
  // The memory is sought before 100 Continue, so the body is never sent.
  RawConnection upload = RawConnection::connect(server.port);
  upload.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n");
  HttpResponse busy = upload.read_response(false, 10s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"server busy, try again"})");
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.header("Content-Type"), "application/json");

  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).status, 404) << "nothing was stored";
  const std::string smaller = document.substr(0, kUnmappable - 2) + "\"";
  HttpResponse saved = api_call(server.port, "PUT", "/api/world", smaller, cookie);
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"bytes":)" + std::to_string(smaller.size()) + R"(,"ok":true})");
  EXPECT_FALSE(server.process->wait_exit(0ms));
}

// After a reply a connection keeps neither the head nor a read buffer grown
// to hold it; once the connections close, the memory goes back to the system
// though only the HTTP threads served them (pings never reach the main
// thread). Before, each such connection held 33 KiB, and the server kept
// most of it after they closed.
TEST(BudgetStarvation, IdleConnectionsAfterALargeHeadKeepLittleAndGiveItBack) {
  constexpr int kConnections = 1200;
  if (raise_descriptor_limit() < 2 * kConnections + 200) GTEST_SKIP() << "this process may not open the sockets";
  TestServer server({.open_files_limit = 2 * kConnections + 200});
  const pid_t pid = server.process->pid();
  const std::string large_ping = "GET /api/ping HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(15'000, 'p') + "\r\n\r\n";
  std::this_thread::sleep_for(300ms);
  const long before = resident_kib(pid);
  std::vector<RawConnection> idle;
  for (int i = 0; i < kConnections; ++i) {
    // Spread over addresses, each within its share of the connection cap.
    idle.push_back(RawConnection::connect_from("127.11.0." + std::to_string(i % 16 + 1), server.port));
    idle.back().send(large_ping);
    ASSERT_EQ(idle.back().read_response().status, 200) << "connection " << i;
  }
  std::this_thread::sleep_for(300ms);
  const long held = resident_kib(pid);
  const double per_connection = static_cast<double>(held - before) / kConnections;
  idle.clear();
  // What stays is what the sockets' bookkeeping, kept for reuse, pins: a
  // few KiB for each connection once open, where they had held all of it.
  const long allowed_after = before + 8 * 1024 * kSanitizerMemoryFactor;
  long after = resident_kib(pid);
  const auto until = Clock::now() + 10s;
  while (kResidentSetDropsWhenFreed && Clock::now() < until && after > allowed_after - 4 * 1024) {
    std::this_thread::sleep_for(200ms);
    after = resident_kib(pid);
  }
  std::cout << "[starvation] " << kConnections << " idle connections after a 15 KB head: " << per_connection
            << " KiB each; resident " << before << " KiB before, " << held << " KiB held, " << after
            << " KiB after they closed\n";
  if (kResidentSetShowsBuffers) {
    EXPECT_LT(per_connection, 16.0 * kSanitizerMemoryFactor);
  }
  if (kResidentSetDropsWhenFreed) {
    EXPECT_LT(after, allowed_after);
  }
  EXPECT_EQ(http_exchange(server.port, kPing).status, 200);
}

}  // namespace
}  // namespace strov::test
