// The signup and login allowance as a client meets it: 20 attempts per
// address and clock minute, refused ones answered 429 before their body is
// read, other routes never limited; on files and on a database alike.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/storage_mode.h"
#include "os/wall_clock.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSlowDown = R"({"error":"slow down a little"})";

// The test's attempts must all fall in one clock minute.
void wait_for_room_in_this_minute() {
  const std::int64_t second = unix_seconds_now() % 60;
  if (second >= 45) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
}

HttpResponse attempt_from(const std::string& source, std::uint16_t port, std::string_view path,
                          std::string_view body) {
  RawConnection connection = RawConnection::connect_from(source, port);
  connection.send(api_request("POST", path, body));
  return connection.read_response();
}

class RateLimit : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, RateLimit, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(RateLimit, TwentyAttemptsPerAddressThenRefusedUnreadUntilTheMinuteEnds) {
  TestServer server(server_options());
  wait_for_room_in_this_minute();
  // Signups and logins draw on one allowance; failed ones count too.
  for (int i = 0; i < 20; ++i) {
    std::string_view path = i % 2 == 0 ? "/api/signup" : "/api/login";
    EXPECT_EQ(attempt_from("127.0.0.1", server.port, path, "{}").status, 400) << i;
  }

  // The 21st is answered at once although its body never comes and its
  // client waits for 100 Continue: no interim reply, and the whole seconds
  // until the next minute's allowance as the retry hint.
  RawConnection waiting = RawConnection::connect_from("127.0.0.1", server.port);
  waiting.send("POST /api/login HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 64\r\n\r\n");
  const std::int64_t asked_at = unix_seconds_now();
  HttpResponse refused = waiting.read_response(false, 2s);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.reason, "Too Many Requests");
  EXPECT_EQ(refused.body, kSlowDown);
  const std::optional<std::string> retry_after = refused.header("Retry-After");
  ASSERT_TRUE(retry_after);
  const std::int64_t until_next_minute = 60 - asked_at % 60;
  // The reply may come in the second after the ask.
  EXPECT_TRUE(*retry_after == std::to_string(until_next_minute) ||
              *retry_after == std::to_string(until_next_minute - 1))
      << *retry_after << " at second " << asked_at % 60;
  EXPECT_FALSE(refused.header("Set-Cookie"));

  // Still refused, even with a body that would have made an account.
  EXPECT_EQ(attempt_from("127.0.0.1", server.port, "/api/signup", credentials_body("gina", "pw12")).status, 429);
  if (on_files()) {
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "users.json"));
  }

  // Another address has its own allowance.
  HttpResponse other = attempt_from("127.0.0.2", server.port, "/api/signup", credentials_body("gina", "pw12"));
  EXPECT_EQ(other.status, 200);  // not 409: the refused signup made no account
  const std::string cookie = session_cookie_of(other);

  // Routes other than signup and login are never limited.
  for (int i = 0; i < 25; ++i) {
    RawConnection connection = RawConnection::connect_from("127.0.0.1", server.port);
    connection.send(api_request("GET", "/api/ping") + api_request("GET", "/api/me", std::nullopt, cookie) +
                    api_request("POST", "/api/logout", std::nullopt, "orvex_session=x"));
    EXPECT_EQ(connection.read_response().status, 200);
    EXPECT_EQ(connection.read_response().status, 200);
    EXPECT_EQ(connection.read_response().status, 200);
  }
}

}  // namespace
}  // namespace strov::test
