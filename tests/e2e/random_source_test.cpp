// A failing random source leaves nothing safe to hand out: the server stops
// with its fatal report instead of making a guessable salt or token.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

// The preloaded library reads `good_calls` from its environment: with 0 the signup already fails
// at the salt, with 1 the salt succeeds and the token fails.
TestServerOptions failing_random_source(int good_calls) {
  return {.extra_env = {std::string("LD_PRELOAD=") + STROV_FAILING_GETRANDOM,
                        "FAILING_GETRANDOM_AFTER=" + std::to_string(good_calls)}};
}

void expect_fatal_rng_exit(TestServer& server, RawConnection& client) {
  EXPECT_TRUE(client.closed_by_peer(5s)) << "a reply was sent";
  EXPECT_EQ(server.process->wait_exit(5s), 101);
  const std::string log = server.process->stderr_text();
  // Holds all that follows the first line, not just the last one, so any extra output after that
  // line fails the comparison. Without a line break, npos + 1 wraps to 0 and the whole log is
  // compared.
  const std::string last_line = log.substr(log.find('\n') + 1);
  EXPECT_EQ(last_line, "orvex-strov: fatal: os rng: Input/output error (os error 5)\n");
  EXPECT_EQ(server.process->stdout_text(), "");
}

TEST(RandomSource, FailingSaltEndsTheProcessBeforeTheAccountExists) {
  TestServer server(failing_random_source(0));
  RawConnection client = RawConnection::connect(server.port);
  client.send(api_request("POST", "/api/signup", credentials_body("hana", "pw12")));
  expect_fatal_rng_exit(server, client);
  EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "users.json"));
}

TEST(RandomSource, FailingTokenEndsTheProcessAfterTheAccountWasSaved) {
  TestServer server(failing_random_source(1));
  RawConnection client = RawConnection::connect(server.port);
  client.send(api_request("POST", "/api/signup", credentials_body("hana", "pw12")));
  expect_fatal_rng_exit(server, client);

  // Emptied before the restart so that the new process runs without the preload; the login then
  // shows that the account saved before the exit loads again and its password still matches.
  server.options = {};
  server.restart();
  EXPECT_EQ(api_call(server.port, "POST", "/api/login", credentials_body("hana", "pw12")).status, 200);
}

}  // namespace
}  // namespace strov::test
