// One user can never read or replace another's world: a table of attempts
// with borrowed, bent or stale session cookies and with paths that try to name
// something else. Each gets what the rules give it, and alice's world and file
// stay exactly as she saved them, on files and on a database alike.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "e2e/storage_mode.h"
#include "files/file_read.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

// The refusals are compared whole, byte for byte, so a 401 or 404 that leaked any detail of the
// session or the path would fail. The two worlds differ in owner, so a reply that mixed up the
// users shows at once.
constexpr std::string_view kNotSignedIn = R"({"error":"not signed in"})";
constexpr std::string_view kNoRoute = R"({"error":"no such route"})";
constexpr std::string_view kAlicesWorld = R"({"owner":"alice","gold":100})";
constexpr std::string_view kBobsWorld = R"({"owner":"bob"})";

// Uses EXPECT because ASSERT may only stand in a function returning void; a failed signup is
// reported here and the test goes on with whatever cookie came back.
std::string signup(const TestServer& server, std::string_view user) {
  HttpResponse created = api_call(server.port, "POST", "/api/signup", credentials_body(user, "pw12"));
  EXPECT_EQ(created.status, 200) << created.body;
  return session_cookie_of(created);
}

// Cuts the name and '=' off a "name=token" cookie, so rows can put the bare token under other
// names. Without any '=', npos + 1 wraps to 0 and the whole string comes back.
std::string token_of(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }

class Access : public StorageModeTest {};
INSTANTIATE_TEST_SUITE_P(Storage, Access, testing::ValuesIn(kStorageModes), storage_mode_name);

TEST_P(Access, NoAttemptReachesAnotherUsersWorld) {
  TestServer server(server_options());
  const std::string alice = signup(server, "alice");
  const std::string bob = signup(server, "bob");
  const std::string carol = signup(server, "carol");
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", kAlicesWorld, alice).status, 200);
  ASSERT_EQ(api_call(server.port, "PUT", "/api/world", kBobsWorld, bob).status, 200);
  // Carol's cookie string is kept after the logout: it is well formed and was once valid, which is
  // what its row in the table needs.
  ASSERT_EQ(api_call(server.port, "POST", "/api/logout", std::nullopt, carol).status, 200);

  const std::string alice_token = token_of(alice);
  std::string upper = alice_token;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The headers field holds raw lines, each with its own CRLF, so a row can send two Cookie
  // headers. It owns its text, since the rows build it from temporaries; reply can be a view
  // because it points at the constants above.
  struct Attempt {
    std::string what;
    std::string target;
    std::string headers;
    int status;
    std::string_view reply;
  };
  // Rows expecting 401 bend the cookie, and rows expecting 404 bend the path under bob's valid
  // session. Where 200 is expected, the reply must be bob's world: the first Cookie header
  // decides, and within one header the first session cookie does. So theme=dark ahead of alice's
  // cookie gives 401.
  const Attempt attempts[] = {
      {"half of alice's token", "/api/world", "Cookie: orvex_session=" + alice_token.substr(0, 32) + "\r\n", 401,
       kNotSignedIn},
      {"alice's token upper-cased", "/api/world", "Cookie: orvex_session=" + upper + "\r\n", 401, kNotSignedIn},
      {"alice's token and one more digit", "/api/world", "Cookie: orvex_session=" + alice_token + "0\r\n", 401,
       kNotSignedIn},
      {"alice's token less its last digit", "/api/world",
       "Cookie: orvex_session=" + alice_token.substr(0, 63) + "\r\n", 401, kNotSignedIn},
      {"alice's token under another cookie name", "/api/world", "Cookie: session=" + alice_token + "\r\n", 401,
       kNotSignedIn},
      {"alice's token with the name in capitals", "/api/world", "Cookie: ORVEX_SESSION=" + alice_token + "\r\n",
       401, kNotSignedIn},
      {"alice's token in a second Cookie header", "/api/world",
       "Cookie: theme=dark\r\nCookie: orvex_session=" + alice_token + "\r\n", 401, kNotSignedIn},
      {"bob's cookie first, alice's second", "/api/world",
       "Cookie: " + bob + "\r\nCookie: orvex_session=" + alice_token + "\r\n", 200, kBobsWorld},
      {"bob's and alice's in one header", "/api/world", "Cookie: " + bob + "; " + alice + "\r\n", 200, kBobsWorld},
      {"a logged-out session", "/api/world", "Cookie: " + carol + "\r\n", 401, kNotSignedIn},
      {"bob naming alice in the query", "/api/world?user=alice", "Cookie: " + bob + "\r\n", 200, kBobsWorld},
      {"a percent-encoded path", "/api/%77orld", "Cookie: " + bob + "\r\n", 404, kNoRoute},
      {"an encoded query mark", "/api/world%3Fuser=alice", "Cookie: " + bob + "\r\n", 404, kNoRoute},
      {"dots up and back", "/api/../api/world", "Cookie: " + bob + "\r\n", 404, kNoRoute},
      {"a dot segment", "/api/./world", "Cookie: " + bob + "\r\n", 404, kNoRoute},
      {"a world file's name", "/api/world/alice.json", "Cookie: " + bob + "\r\n", 404, kNoRoute},
      {"the worlds directory", "/worlds/alice.json", "Cookie: " + bob + "\r\n", 404, kNoRoute},
  };
  // Each row is tried as a read and then as a write, with the same target and headers.
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    HttpResponse read = http_exchange(server.port, api_request("GET", a.target, std::nullopt, std::nullopt, a.headers));
    EXPECT_EQ(read.status, a.status);
    EXPECT_EQ(read.body, a.reply);
    HttpResponse write = http_exchange(server.port, api_request("PUT", a.target, R"({"stolen":true})", std::nullopt, a.headers));
    if (a.status == 200) {
      EXPECT_EQ(write.status, 200);  // bob replaces his own world, nothing else
      // Puts back what the write just replaced; otherwise the next row expecting kBobsWorld would
      // read {"stolen":true}. Hence ASSERT, which ends the test here.
      ASSERT_EQ(api_call(server.port, "PUT", "/api/world", kBobsWorld, bob).status, 200);
    } else {
      EXPECT_EQ(write.status, a.status);
      EXPECT_EQ(write.body, a.reply);
    }
  }

  // Asked only after every write, so a single one that landed on alice's world would show in this
  // body.
  HttpResponse own = api_call(server.port, "GET", "/api/world", std::nullopt, alice);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, kAlicesWorld);
  // Nothing was saved for carol, whose session had ended.
  HttpResponse carols = api_call(server.port, "GET", "/api/world", std::nullopt,
                                 session_cookie_of(api_call(server.port, "POST", "/api/login",
                                                            credentials_body("carol", "pw12"))));
  // Her old cookie is dead, so she logs in anew. A 404 means no world is stored; had the PUT with
  // the ended session been kept, this would be 200.
  EXPECT_EQ(carols.status, 404) << carols.body;
  if (on_files()) {
    // Looks past the API at the disk: the file must hold exactly the bytes alice sent.
    EXPECT_EQ(read_whole_file(server.data_dir() / "worlds" / "alice.json").bytes, kAlicesWorld);
    EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "worlds" / "carol.json"));
  }
}

}  // namespace
}  // namespace strov::test
