// A session seen the same way from every thread of the server, whichever
// thread answers: the connection that read a request finds its user there,
// so these check that a login, a logout and a save are seen by the next
// request on any connection, at once, on files and on a database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "e2e/storage_mode.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";

std::string me_body(std::string_view user) { return R"({"user":")" + std::string(user) + R"("})"; }

// Several kept-alive connections, so that the server spreads them over its
// threads; each call sends one request on every connection before reading
// any reply, so that they are read at about the same time.
class Connections {
 public:
  Connections(std::uint16_t port, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) connections_.push_back(RawConnection::connect(port));
  }

  std::vector<HttpResponse> on_each(const std::string& request) {
    for (RawConnection& connection : connections_) connection.send(request);
    std::vector<HttpResponse> replies;
    for (RawConnection& connection : connections_) replies.push_back(connection.read_response());
    return replies;
  }

 private:
  std::vector<RawConnection> connections_;
};

// The rate limit counts 20 signups and logins a minute per client: each
// step comes from an address of its own. A hash yields to every light
// request, so on a busy machine it may wait long for a CPU.
HttpResponse account_call(std::uint16_t port, std::string_view route, std::string_view user, int source) {
  RawConnection connection = RawConnection::connect_from("127.0.3." + std::to_string(source), port);
  connection.send(api_request("POST", route, credentials_body(user, "pw-order")));
  return connection.read_response(false, std::chrono::seconds(60));
}

// Reader threads, stopped and joined however the test ends, so a failure
// on the way is reported rather than ending the process.
struct Readers {
  std::atomic<bool> running = true;
  std::vector<std::thread> threads;

  ~Readers() { stop(); }
  void stop() {
    running = false;
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

class SessionOrder : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, SessionOrder, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(SessionOrder, ALoginIsFoundAndALogoutRefusedOnEveryConnectionAtOnce) {
  TestServer server(server_options());
  Connections others(server.port, 12);
  for (int round = 0; round < 10; ++round) {
    const std::string user = "order" + std::to_string(round);
    // A signup's session, then a second one from a login: each works on
    // every other connection the moment its 200 is in.
    const HttpResponse signed_up = account_call(server.port, "/api/signup", user, round + 1);
    ASSERT_EQ(signed_up.status, 200) << signed_up.body;
    const std::string first = session_cookie_of(signed_up);
    const HttpResponse logged_in = account_call(server.port, "/api/login", user, round + 1);
    ASSERT_EQ(logged_in.status, 200) << logged_in.body;
    const std::string second = session_cookie_of(logged_in);
    for (const std::string& cookie : {first, second}) {
      for (const HttpResponse& reply : others.on_each(api_request("GET", "/api/me", std::nullopt, cookie))) {
        EXPECT_EQ(reply.status, 200) << round;
        EXPECT_EQ(reply.body, me_body(user)) << round;
      }
    }

    // The logout of the first: refused everywhere the moment its 200 is in,
    // by /api/me and the world alike, while the second goes on.
    const HttpResponse logged_out = api_call(server.port, "POST", "/api/logout", std::string(), first);
    ASSERT_EQ(logged_out.status, 200);
    for (const HttpResponse& reply : others.on_each(api_request("GET", "/api/me", std::nullopt, first))) {
      EXPECT_EQ(reply.status, 401) << round;
      EXPECT_EQ(reply.body, kNotSignedIn) << round;
    }
    for (const HttpResponse& reply : others.on_each(api_request("GET", "/api/world", std::nullopt, first))) {
      EXPECT_EQ(reply.status, 401) << round;
    }
    for (const HttpResponse& reply : others.on_each(api_request("GET", "/api/me", std::nullopt, second))) {
      EXPECT_EQ(reply.body, me_body(user)) << round;
    }
  }
}

TEST_P(SessionOrder, AGetPipelinedBehindASaveSeesThatSave) {
  TestServer server(server_options());
  const std::string cookie = session_cookie_of(account_call(server.port, "/api/signup", "piper", 1));
  ASSERT_FALSE(cookie.empty());
  RawConnection connection = RawConnection::connect(server.port);
  for (int round = 0; round < 20; ++round) {
    const std::string document = R"({"round":)" + std::to_string(round) + R"(,"pad":")" +
                                 std::string(static_cast<std::size_t>(round) * 3000, 'x') + R"("})";
    // Both in one write: the GET is read while the save is still running.
    connection.send(api_request("PUT", "/api/world", document, cookie) +
                    api_request("GET", "/api/world", std::nullopt, cookie));
    const HttpResponse saved = connection.read_response();
    ASSERT_EQ(saved.status, 200) << saved.body;
    const HttpResponse fetched = connection.read_response();
    ASSERT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, document) << round;
  }
}

// Readers on many connections while sessions open and end beside them:
// every reader always sees its own user, never another's and never a
// refusal, and every ended session is refused the moment its logout is in.
TEST_P(SessionOrder, ReadersKeepTheirOwnSessionWhileOthersOpenAndEnd) {
  TestServer server(server_options());
  constexpr int readers = 6;
  std::vector<std::string> cookies;
  for (int i = 0; i < readers; ++i) {
    const HttpResponse reply = account_call(server.port, "/api/signup", "reader" + std::to_string(i), 10 + i);
    ASSERT_EQ(reply.status, 200) << reply.body;
    cookies.push_back(session_cookie_of(reply));
  }

  std::atomic<int> wrong_replies = 0;
  std::atomic<int> reads = 0;
  Readers reading;
  for (int i = 0; i < readers; ++i) {
    reading.threads.emplace_back([&, i] {
      try {
        RawConnection connection = RawConnection::connect(server.port);
        const std::string request = api_request("GET", "/api/me", std::nullopt, cookies[i]);
        const std::string expected = me_body("reader" + std::to_string(i));
        while (reading.running) {
          connection.send(request);
          const HttpResponse reply = connection.read_response();
          if (reply.status != 200 || reply.body != expected) ++wrong_replies;
          ++reads;
          // A breath between reads leaves the churn's hashes a CPU on a
          // small machine; the reads still interleave with every change.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      } catch (const std::exception& error) {
        ++wrong_replies;
        ADD_FAILURE() << "reader " << i << ": " << error.what();
      }
    });
  }
  // Sessions of other users opened and ended meanwhile, each checked from
  // several other connections right after its logout.
  Connections checkers(server.port, 4);
  for (int round = 0; round < 12; ++round) {
    const std::string user = "churn" + std::to_string(round);
    const HttpResponse opened = account_call(server.port, "/api/signup", user, 30 + round);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string cookie = session_cookie_of(opened);
    for (const HttpResponse& reply : checkers.on_each(api_request("GET", "/api/me", std::nullopt, cookie))) {
      EXPECT_EQ(reply.body, me_body(user));
    }
    EXPECT_EQ(api_call(server.port, "POST", "/api/logout", std::string(), cookie).status, 200);
    for (const HttpResponse& reply : checkers.on_each(api_request("GET", "/api/me", std::nullopt, cookie))) {
      EXPECT_EQ(reply.status, 401);
    }
  }
  reading.stop();
  EXPECT_EQ(wrong_replies, 0);
  EXPECT_GT(reads, readers) << "the readers ran beside the churn";
}

}  // namespace
}  // namespace strov::test
