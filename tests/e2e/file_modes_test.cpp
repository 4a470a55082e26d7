// The modes of what the real server writes, under the usual umask 022: new
// files and directories are its own user's alone, and a replaced file keeps
// its owner's and group's bits but never gives others (or a special bit)
// anything.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/api_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

HttpResponse signup(const TestServer& server, std::string_view user) {
  return api_call(server.port, "POST", "/api/signup", credentials_body(user, "pass-word"));
}

HttpResponse put_world(const TestServer& server, const std::string& cookie, std::string_view document) {
  return api_call(server.port, "PUT", "/api/world", document, cookie);
}

TEST(FileModes, NewFilesAndDirectoriesAreOwnerOnlyUnderUmask022) {
  TestServer server({.umask = 022});
  const HttpResponse signed_up = signup(server, "ada");
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;
  ASSERT_EQ(put_world(server, session_cookie_of(signed_up), R"({"level":1})").status, 200);

  const fs::path data = server.data_dir();
  struct Case {
    fs::path path;
    unsigned mode;
  };
  const Case cases[] = {
      {data, 0700},
      {data / "worlds", 0700},
      {data / "users.json", 0600},
      {data / "worlds" / "ada.json", 0600},
      {data / "orvex-strov.lock", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << std::oct << c.path;
}

// Each old mode is set on users.json before a signup rewrites it, and on a
// world before a PUT replaces it.
TEST(FileModes, ReplacementKeepsTheOwnersAndTheGroupsBitsOnly) {
  TestServer server({.umask = 022});
  const HttpResponse signed_up = signup(server, "ada");
  ASSERT_EQ(signed_up.status, 200) << signed_up.body;
  const std::string cookie = session_cookie_of(signed_up);
  ASSERT_EQ(put_world(server, cookie, "[]").status, 200);

  struct Case {
    unsigned old_mode;
    unsigned new_mode;
  };
  const Case cases[] = {
      {0600, 0600}, {0640, 0640}, {0644, 0640}, {0666, 0660}, {0604, 0600},
      {0755, 0750}, {04755, 0750}, {02770, 0770}, {01607, 0600}, {07777, 0770},
  };
  const fs::path users = server.data_dir() / "users.json";
  const fs::path world = server.data_dir() / "worlds" / "ada.json";
  int signups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.old_mode);
    ASSERT_EQ(::chmod(users.c_str(), c.old_mode), 0);
    ASSERT_EQ(signup(server, "user" + std::to_string(++signups)).status, 200);
    EXPECT_EQ(mode_of(users), c.new_mode);

    ASSERT_EQ(::chmod(world.c_str(), c.old_mode), 0);
    ASSERT_EQ(put_world(server, cookie, std::string("[").append(std::to_string(signups)).append("]")).status, 200);
    EXPECT_EQ(mode_of(world), c.new_mode);
  }
}

}  // namespace
}  // namespace strov::test
