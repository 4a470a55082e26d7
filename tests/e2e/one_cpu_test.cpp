// On a machine with one CPU the main thread does all the socket work itself,
// with no HTTP thread beside it: every kind of request is still answered, in
// order on each connection, and a client stalled halfway through a request
// holds up no other.

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

unsigned first_usable_cpu() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &usable)) return cpu;
    }
  }
  return 0;
}

TEST(OneCpu, EveryKindOfRequestIsAnsweredInOrderWhileOthersStall) {
  TestServer server({.cpu = first_usable_cpu()});

  // Two clients stopped halfway: one inside its header block, one inside an
  // announced body.
  RawConnection half_head = RawConnection::connect(server.port);
  half_head.send("GET /api/ping HTTP/1.1\r\nHost: t\r\n");
  const std::string late_body = credentials_body("late", "late-pass-1");
  RawConnection half_body = RawConnection::connect(server.port);
  half_body.send("POST /api/signup HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(late_body.size()) +
                 "\r\n\r\n" + late_body.substr(0, 8));

  HttpResponse signup = api_call(server.port, "POST", "/api/signup", credentials_body("solo", "solo-pass-1"));
  ASSERT_EQ(signup.status, 200) << signup.body;
  const std::string cookie = session_cookie_of(signup);

  // A world small enough to go out from memory and one that goes out from its file.
  const std::string small_world = R"({"level":1})";
  const std::string large_world = R"({"map":")" + std::string(100 * 1024, 'x') + R"("})";
  for (const std::string& world : {small_world, large_world}) {
    EXPECT_EQ(api_call(server.port, "PUT", "/api/world", world, cookie).status, 200);
    HttpResponse fetched = api_call(server.port, "GET", "/api/world", std::nullopt, cookie);
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, world);
  }

  // Pipelined: a reply made without the tables, one that needs the session
  // table, a route that does not exist and a refusal, back in request order.
  RawConnection pipelined = RawConnection::connect(server.port);
  pipelined.send(api_request("GET", "/api/ping") + api_request("GET", "/api/me", std::nullopt, cookie) +
                 api_request("GET", "/api/nowhere") + api_request("GET", "/api/me"));
  HttpResponse ping = pipelined.read_response();
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ok":true})");
  HttpResponse me = pipelined.read_response();
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"user":"solo"})");
  EXPECT_EQ(pipelined.read_response().status, 404);
  EXPECT_EQ(pipelined.read_response().status, 401);

  // The stalled clients finish and are answered too.
  half_head.send("\r\n");
  EXPECT_EQ(half_head.read_response().status, 200);
  half_body.send(late_body.substr(8));
  HttpResponse late = half_body.read_response();
  EXPECT_EQ(late.status, 200) << late.body;
  EXPECT_FALSE(server.process->wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace strov::test
