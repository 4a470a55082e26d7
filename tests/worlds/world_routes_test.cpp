#include "worlds/world_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

struct WorldRoutesFixture : testing::Test {
  WorldRoutesFixture() {
    fs::create_directories(dir.path / "worlds");
    worlds.data_dir = dir.path.string();
  }
  test::TempDir dir;
  WorldStore worlds;
};

std::string body_of(const JsonReply& reply) { return serialize_json_object(reply.body); }

TEST_F(WorldRoutesFixture, GetNeedsAUserAndASavedWorld) {
  WorldFetch fetched = world_get_reply(std::nullopt, worlds);
  ASSERT_TRUE(std::holds_alternative<JsonReply>(fetched));
  EXPECT_EQ(std::get<JsonReply>(fetched).status, 401);
  EXPECT_EQ(body_of(std::get<JsonReply>(fetched)), R"({"error":"not signed in"})");

  fetched = world_get_reply("alice", worlds);
  ASSERT_TRUE(std::holds_alternative<JsonReply>(fetched));
  EXPECT_EQ(std::get<JsonReply>(fetched).status, 404);
  EXPECT_EQ(body_of(std::get<JsonReply>(fetched)), R"({"error":"no saved world yet"})");

  ASSERT_FALSE(worlds.save("alice", " [1.50] ").error);
  fetched = world_get_reply("alice", worlds);
  ASSERT_TRUE(std::holds_alternative<WorldForReply>(fetched));
  EXPECT_EQ(std::get<WorldForReply>(fetched).text, " [1.50] ");
  EXPECT_FALSE(std::get<WorldForReply>(fetched).file);
}

TEST_F(WorldRoutesFixture, PutStoresValidTextAsReadAndRefusesTheRest) {
  JsonReply reply = world_put_reply("alice", "\t{\"b\":1,\"a\":\"\xC3\xA9\"}\n", false, worlds);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply), R"({"bytes":18,"ok":true})");
  EXPECT_FALSE(reply.extra_header);

  for (std::string_view text : {"", " \n", "1 2", "{", "[1,]", "nul", "{}x"}) {
    reply = world_put_reply("alice", text, false, worlds);
    EXPECT_EQ(reply.status, 400) << text;
    EXPECT_EQ(body_of(reply), R"({"error":"not valid JSON"})") << text;
  }
  EXPECT_EQ(worlds.load("alice"), "\t{\"b\":1,\"a\":\"\xC3\xA9\"}\n");
}

// A body that ran past the cap: what the kept text says about the rest.
TEST_F(WorldRoutesFixture, PutOfACutBodyRefusesANumberThatReachesTheCut) {
  struct Case {
    std::string_view text;
    int status;
  };
  const Case cases[] = {
      {"12345", 400},       // the digits may have gone on
      {" -1.5e10", 400},
      {"[1,2] ", 200},      // a whole document, then white space up to the cut
      {"{\"a\":1}", 200},  // closed before the cut
      {"12345 ", 200},      // the number ended before the cut
      {"true", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world_put_reply("alice", c.text, true, worlds).status, c.status) << c.text;
    EXPECT_EQ(world_put_reply("bob", c.text, false, worlds).status, 200) << c.text;
  }
  EXPECT_EQ(worlds.load("alice"), "true");
}

TEST_F(WorldRoutesFixture, PutAnswers500WhenTheSaveFails) {
  fs::remove_all(dir.path / "worlds");
  testing::internal::CaptureStderr();
  JsonReply reply = world_put_reply("alice", "{}", false, worlds);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(body_of(reply), R"({"error":"storage hiccup, try again"})");
  EXPECT_EQ(log, "world write failed for alice: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace strov
