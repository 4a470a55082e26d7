/*
 * Checks the replies to a GET and a PUT of a user's world by calling world_get_reply and
 * world_put_reply directly on a WorldStore in a temporary directory. A PUT checks the body first,
 * then any If-Match condition, then saves, and a refused one must leave the stored document as it
 * was. A GET answers with an error reply or with the world, as text or as an open file, and both
 * forms must carry the version computed from the document's bytes.
 */
#include "worlds/world_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/atomic_file.h"
#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

struct WorldRoutesFixture : testing::Test {
  WorldRoutesFixture() {
    // The store does not create this directory, and a save without it fails.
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

  // The outer spaces and the trailing zero would be lost if the document were parsed and written
  // out again, so they show that GET returns the stored bytes.
  ASSERT_FALSE(worlds.save("alice", " [1.50] ").error);
  fetched = world_get_reply("alice", worlds);
  ASSERT_TRUE(std::holds_alternative<WorldForReply>(fetched));
  EXPECT_EQ(std::get<WorldForReply>(fetched).text, " [1.50] ");
  EXPECT_FALSE(std::get<WorldForReply>(fetched).file);
}

TEST_F(WorldRoutesFixture, PutStoresValidTextAsReadAndRefusesTheRest) {
  // The count is of bytes as sent: 16 for the object, where \xC3\xA9 is one character of two
  // bytes, plus the tab and the newline make 18.
  JsonReply reply = world_put_reply("alice", "\t{\"b\":1,\"a\":\"\xC3\xA9\"}\n", false, worlds);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body_of(reply), R"({"bytes":18,"ok":true})");
  ASSERT_TRUE(reply.extra_header);
  EXPECT_EQ(reply.extra_header->name, "ETag");
  EXPECT_EQ(reply.extra_header->value, entity_tag(world_tag_of("\t{\"b\":1,\"a\":\"\xC3\xA9\"}\n")));

  // Empty text, white space alone, two values in a row and trailing characters are refused like
  // broken syntax. The load after the loop finds the first document still there.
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
  // Each text goes in twice, cut for alice and whole for bob. Bob gets 200 every time, so a 400
  // for alice comes from the cut alone: 12345 could be the start of 123456.
  for (const Case& c : cases) {
    EXPECT_EQ(world_put_reply("alice", c.text, true, worlds).status, c.status) << c.text;
    EXPECT_EQ(world_put_reply("bob", c.text, false, worlds).status, 200) << c.text;
  }
  EXPECT_EQ(worlds.load("alice"), "true");
}

// The version a GET gives, whichever way the document goes out, and what
// If-None-Match makes of it.
struct Fetched {
  int status = 0;
  bool unchanged = false;
  std::string version;
};

Fetched fetch(const WorldStore& worlds, std::uint64_t in_memory_below, const std::string& if_none_match = "") {
  const TagList list = parse_tag_list(if_none_match);
  // An empty string stands for a request without If-None-Match, so null is passed rather than a
  // list that names nothing.
  WorldFetch fetched = world_get_reply("alice", worlds, in_memory_below, if_none_match.empty() ? nullptr : &list);
  if (const JsonReply* reply = std::get_if<JsonReply>(&fetched)) return {reply->status, false, {}};
  const WorldForReply& world = std::get<WorldForReply>(fetched);
  if (world.unchanged) {
    EXPECT_TRUE(world.text.empty() && !world.file);
  }
  return {200, world.unchanged, std::string(world.version.text())};
}

TEST_F(WorldRoutesFixture, VersionsAreTheBytesWhetherReadHeldOrRecorded) {
  worlds.open_files = std::make_shared<OpenWorldFiles>();
  worlds.checked = std::make_shared<CheckedFiles>();
  const std::string small = "{\"small\":1}";
  const std::string large = "[\"" + std::string(100000, 'x') + "\"]";
  for (const std::string& document : {small, large}) {
    ASSERT_EQ(world_put_reply("alice", document, false, worlds).status, 200);
    const std::string version(world_tag_of(document).text());
    const std::string quoted = entity_tag(world_tag_of(document));
    // In memory (the whole document below the bound) and as the file.
    for (std::uint64_t in_memory_below : {UINT64_MAX, std::uint64_t{1}}) {
      EXPECT_EQ(fetch(worlds, in_memory_below).version, version);
      EXPECT_TRUE(fetch(worlds, in_memory_below, quoted).unchanged);
      EXPECT_TRUE(fetch(worlds, in_memory_below, "W/" + quoted).unchanged);
      EXPECT_TRUE(fetch(worlds, in_memory_below, "*").unchanged);
      EXPECT_FALSE(fetch(worlds, in_memory_below, "\"0123\"").unchanged);
    }
  }
  // Known for its identity, as a settled file's version is: a document
  // renamed over it from outside is another file, read for its own version.
  const fs::path file = dir.path / "worlds" / "alice.json";
  const FileIdentity identity = open_regular_file(file).file->identity();
  // The check time is set two seconds after the last change because a file checked too soon after
  // a change is not recorded.
  worlds.checked->add(identity, identity.changed_ns + 2'000'000'000, world_tag_of(large));
  EXPECT_TRUE(fetch(worlds, 1, entity_tag(world_tag_of(large))).unchanged);
  ASSERT_FALSE(replace_file_atomically(file, "[2]"));
  EXPECT_EQ(fetch(worlds, 1).version, world_tag_of("[2]").text());
  EXPECT_FALSE(fetch(worlds, 1, entity_tag(world_tag_of(large))).unchanged);
  // With no world there is nothing for "*" to match, so the answer is 404 and not unchanged, even
  // with the open-file cache in use.
  fs::remove(file);
  EXPECT_EQ(fetch(worlds, 1, "*").status, 404);
}

TEST_F(WorldRoutesFixture, AConditionalSaveStoresOnlyOverTheVersionItNames) {
  const std::string first = "{\"v\":1}";
  const std::string current = entity_tag(world_tag_of(first));
  struct Case {
    bool world_stored;
    std::string if_match;
    int status;
  };
  const Case cases[] = {
      {true, current, 200},
      {true, "\"stale\", " + current, 200},
      {true, "*", 200},
      {true, "\"stale\"", 412},
      {true, "W/" + current, 412},  // a weak tag never matches a save
      {true, "", 412},              // an empty field names no version
      {false, "*", 412},
      {false, current, 412},
  };
  for (const Case& c : cases) {
    // Each case starts from no file, since a case that passes leaves "[2]" behind, whose version
    // is not the one in current.
    fs::remove(dir.path / "worlds" / "alice.json");
    if (c.world_stored) {
      ASSERT_EQ(world_put_reply("alice", first, false, worlds).status, 200);
    }
    // An empty field still gives a list, so the condition applies; the calls that leave this
    // argument out save unconditionally.
    const JsonReply reply = world_put_reply("alice", "[2]", false, worlds, parse_tag_list(c.if_match));
    EXPECT_EQ(reply.status, c.status) << c.if_match;
    if (c.status == 412) {
      EXPECT_EQ(body_of(reply), R"({"error":"world changed since you read it"})");
      EXPECT_FALSE(reply.extra_header);
      EXPECT_EQ(worlds.load("alice"), c.world_stored ? std::optional<std::string>(first) : std::nullopt) << c.if_match;
    } else {
      EXPECT_EQ(worlds.load("alice"), "[2]") << c.if_match;
    }
  }
  // The body's own checks come first.
  EXPECT_EQ(world_put_reply("alice", "{", false, worlds, parse_tag_list("\"stale\"")).status, 400);
}

TEST_F(WorldRoutesFixture, PutAnswers500WhenTheSaveFails) {
  // Taking the directory away makes the save itself fail. The log names the user and the system
  // error, while the client gets only a general message.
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
