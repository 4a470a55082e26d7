// The buffer budget on the real binary, built with a budget of 8 MiB: many
// large uploads at once, each waiting for its share before it is read, are
// all stored, while the server's memory stays near the budget and light
// requests are answered throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/sanitizer_build.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

constexpr long kBudgetKib = 8 * 1024;

std::string signup_from(const std::string& address, std::uint16_t port, const std::string& user) {
  RawConnection connection = RawConnection::connect_from(address, port);
  connection.send(api_request("POST", "/api/signup", credentials_body(user, "pw12")));
  HttpResponse created = connection.read_response(false, 60s);
  EXPECT_EQ(created.status, 200) << user << ": " << created.body;
  return session_cookie_of(created);
}

// 80 uploads of 1 MiB at once, whose saves each wait 100 ms per sync: without
// a budget all 80 MiB would sit in memory waiting for the disk.
TEST(BufferBudget, UploadsBeyondTheBudgetWaitTheirTurnAndAreAllStored) {
  constexpr int kUploads = 80;
  constexpr std::size_t kDocumentBytes = 1 << 20;
  TestServer server({.extra_env = {std::string("LD_PRELOAD=") + STROV_SLOW_SYNC, "SLOW_SYNC_MS=100"},
                     .binary = STROV_SMALL_BUDGET_BINARY});
  const pid_t pid = server.process->pid();

  std::vector<std::string> cookies(kUploads);
  {
    std::vector<std::thread> signups;
    for (int i = 0; i < kUploads; ++i) {
      signups.emplace_back([&, i] {
        cookies[i] = signup_from("127.9.0." + std::to_string(i + 1), server.port, "u" + std::to_string(i));
      });
    }
    for (std::thread& t : signups) t.join();
  }
  std::vector<std::string> documents;
  for (int i = 0; i < kUploads; ++i) {
    documents.push_back("\"" + std::string(kDocumentBytes - 2, static_cast<char>('a' + i % 26)) + "\"");
  }

  std::this_thread::sleep_for(200ms);  // the hashes' memory goes back
  const long before = resident_kib(pid);
  std::atomic<bool> flooding = true;
  std::atomic<long> worst = before;
  std::atomic<int> pings_answered = 0;
  std::thread watcher([&] {
    while (flooding) {
      worst = std::max(worst.load(), resident_kib(pid));
      RawConnection ping = RawConnection::connect(server.port);
      ping.send("GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n");
      if (ping.read_response(false, 10s).status == 200) ++pings_answered;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&, i] {
      // From the client's own address: one client's uploads go one part of
      // the budget at a time.
      RawConnection connection = RawConnection::connect_from("127.9.0." + std::to_string(i + 1), server.port);
      connection.send(api_request("PUT", "/api/world", documents[i], cookies[i]));
      HttpResponse saved = connection.read_response(false, 60s);
      EXPECT_EQ(saved.status, 200) << "upload " << i;
      EXPECT_EQ(saved.body, R"({"bytes":)" + std::to_string(kDocumentBytes) + R"(,"ok":true})") << "upload " << i;
    });
  }
  for (std::thread& t : uploads) t.join();
  flooding = false;
  watcher.join();

  std::cout << "[budget] resident " << before << " KiB before, " << worst << " KiB at worst, " << pings_answered
            << " pings answered during the uploads\n";
  // The budget, plus room for bodies being joined and checked beside it and
  // for what each thread's allocator keeps.
  if (kResidentSetShowsBuffers) {
    EXPECT_LT(worst, before + (kBudgetKib + 24 * 1024) * kSanitizerMemoryFactor);
  }
  EXPECT_GT(pings_answered, 0);
  for (int i = 0; i < kUploads; ++i) {
    HttpResponse fetched = api_call(server.port, "GET", "/api/world", std::nullopt, cookies[i]);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body == documents[i]) << "world " << i << " differs";
  }
}


// Two stalled 4 MiB uploads, from two addresses, hold the whole budget: a
// third upload gets no 100 Continue and a world GET no reply until one of
// them lets go, while a ping is answered at once; the stalled upload that
// gave up stores nothing.
TEST(BufferBudget, BodiesAndWorldRepliesWaitForRoomAndLightRequestsDoNot) {
  TestServer server({.binary = STROV_SMALL_BUDGET_BINARY});
  const std::string cookie = signup_from("127.9.1.1", server.port, "ada");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", "[1]", cookie).status, 200);

  int stalled = 0;
  auto stalled_upload = [&](std::size_t announced) {
    RawConnection connection = RawConnection::connect_from("127.9.1." + std::to_string(10 + ++stalled), server.port);
    connection.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
                    "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n[2,");
    return connection;
  };
  // The 7.5 MiB open to every body, then the 512 KiB kept for small ones,
  // 64 KiB from each of eight more clients.
  RawConnection first = stalled_upload(4 << 20);
  RawConnection second = stalled_upload(7 << 19);
  std::this_thread::sleep_for(300ms);  // taken before the small ones come
  std::vector<RawConnection> small;
  for (int i = 0; i < 8; ++i) small.push_back(stalled_upload(64 << 10));
  std::this_thread::sleep_for(300ms);  // every share taken

  RawConnection waiting_upload = RawConnection::connect(server.port);
  waiting_upload.send("PUT /api/world HTTP/1.1\r\nHost: t\r\nCookie: " + cookie +
                      "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  RawConnection waiting_get = RawConnection::connect(server.port);
  waiting_get.send(api_request("GET", "/api/world", std::nullopt, cookie));
  EXPECT_EQ(api_call(server.port, "GET", "/api/ping").status, 200);
  EXPECT_EQ(waiting_upload.read_available(500ms), "");
  EXPECT_EQ(waiting_get.read_available(100ms), "");

  first.close();
  EXPECT_EQ(waiting_upload.read_response().status, 100);
  HttpResponse fetched = waiting_get.read_response();
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "[1]");  // the abandoned upload stored nothing
  waiting_upload.send("[3]");
  EXPECT_EQ(waiting_upload.read_response().status, 200);
  EXPECT_EQ(api_call(server.port, "GET", "/api/world", std::nullopt, cookie).body, "[3]");
}

}  // namespace
}  // namespace strov::test
