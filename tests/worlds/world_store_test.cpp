#include "worlds/world_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/atomic_file.h"
#include "files/file_read.h"
#include "support/file_size_limit.h"
#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::TempDir;

// A data directory with its worlds directory, as start-up leaves it.
struct WorldsFixture : testing::Test {
  WorldsFixture() {
    fs::create_directories(dir.path / "data" / "worlds");
    store.data_dir = (dir.path / "data").string();
  }
  fs::path worlds() const { return dir.path / "data" / "worlds"; }
  std::string file_text(const fs::path& path) const { return read_whole_file(path).bytes; }

  TempDir dir;
  WorldStore store;
};

TEST_F(WorldsFixture, DocumentsRoundTripByteForByte) {
  const std::string documents[] = {
      "{}",
      " \n{\"z\": 1.50, \"a\": [1e2, -0, 1E+2]}\r\n\t",
      "\"caf\xC3\xA9 \xF0\x9F\x8C\x8D\"",
      "null",
      "",                      // the store does not judge; the route does
      std::string("[\"\0\"]", 5),  // a NUL byte inside the text
      std::string(100000, ' ') + "[]",
  };
  for (const std::string& document : documents) {
    WorldSave saved = store.save("alice", document);
    ASSERT_FALSE(saved.error) << saved.error.message();
    EXPECT_EQ(saved.bytes, document.size());
    EXPECT_EQ(file_text(worlds() / "alice.json"), document);
    EXPECT_EQ(store.load("alice"), document);
  }
  EXPECT_FALSE(fs::exists(worlds() / "alice.json.tmp"));
  EXPECT_EQ(store.load("bob"), std::nullopt);
}

TEST_F(WorldsFixture, ShortSaveAfterLongLeavesOnlyTheShortDocument) {
  ASSERT_FALSE(store.save("alice", "[" + std::string(5000, '1') + "]").error);
  ASSERT_FALSE(store.save("alice", "7").error);
  EXPECT_EQ(file_text(worlds() / "alice.json"), "7");
  EXPECT_EQ(fs::file_size(worlds() / "alice.json"), 1u);
}

TEST_F(WorldsFixture, ByteCountCountsUtf8BytesNotCharacters) {
  EXPECT_EQ(store.save("alice", "\"\xC3\xA9\"").bytes, 4u);          // one two-byte character
  EXPECT_EQ(store.save("alice", "\"\xF0\x9F\x8C\x8D\"").bytes, 6u);  // one four-byte character
}

TEST_F(WorldsFixture, UsersHaveSeparateFiles) {
  ASSERT_FALSE(store.save("alice", "1").error);
  ASSERT_FALSE(store.save("bob", "2").error);
  EXPECT_EQ(store.load("alice"), "1");
  EXPECT_EQ(store.load("bob"), "2");
}

TEST_F(WorldsFixture, LoadGivesNoneForWhatCannotBeRead) {
  fs::create_directory(worlds() / "dir.json");
  ASSERT_FALSE(replace_file_atomically(worlds() / "latin1.json", "\"caf\xE9\""));
  ASSERT_FALSE(replace_file_atomically(worlds() / "cut.json", "\"\xE2\x82\""));
  ASSERT_FALSE(replace_file_atomically(worlds() / "surrogate.json", "\"\xED\xA0\x80\""));
  // A temporary file left by a crash is never taken for the world.
  ASSERT_FALSE(replace_file_atomically(worlds() / "crashed.json.tmp", "{}"));
  for (std::string_view user : {"missing", "dir", "latin1", "cut", "surrogate", "crashed"}) {
    EXPECT_EQ(store.load(user), std::nullopt) << user;
  }
}

TEST_F(WorldsFixture, LoadReturnsPlacedTextWithoutJudgingIt) {
  ASSERT_FALSE(replace_file_atomically(worlds() / "alice.json", "not json at all\n"));
  ASSERT_FALSE(replace_file_atomically(worlds() / "empty.json", ""));
  EXPECT_EQ(store.load("alice"), "not json at all\n");
  EXPECT_EQ(store.load("empty"), "");
}

TEST_F(WorldsFixture, FailedSaveKeepsThePreviousDocumentAndLogsOnce) {
  const std::string previous = "{\"level\": 3}";
  ASSERT_FALSE(store.save("alice", previous).error);

  testing::internal::CaptureStderr();
  WorldSave saved;
  {
    // Room for the captured log line, not for the new document.
    FileSizeLimit limit(200);
    saved = store.save("alice", "[" + std::string(1000, '0') + "]");
  }
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(saved.error, std::errc::file_too_large);
  EXPECT_EQ(log, "world write failed for alice: File too large (os error 27)\n");
  EXPECT_EQ(store.load("alice"), previous);
  EXPECT_FALSE(fs::exists(worlds() / "alice.json.tmp"));
}

TEST_F(WorldsFixture, MissingWorldsDirectoryFailsSavesAndIsNotCreated) {
  ASSERT_FALSE(store.save("alice", "{}").error);
  fs::remove_all(worlds());

  testing::internal::CaptureStderr();
  WorldSave saved = store.save("alice", "[]");
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(saved.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(log, "world write failed for alice: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(worlds()));
  EXPECT_EQ(store.load("alice"), std::nullopt);

  // Back once someone recreates it.
  fs::create_directory(worlds());
  EXPECT_FALSE(store.save("alice", "[]").error);
  EXPECT_EQ(store.load("alice"), "[]");
}

TEST(WorldStorePath, BuiltFromTheDataDirectoryWithSingleSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"strov-data", "strov-data/worlds/alice.json"},
      {"strov-data/", "strov-data/worlds/alice.json"},
      {"/srv/strov", "/srv/strov/worlds/alice.json"},
      {"", "worlds/alice.json"},
  };
  for (const auto& [data_dir, expected] : cases) {
    EXPECT_EQ(WorldStore{data_dir}.file_for("alice"), fs::path(expected)) << data_dir;
  }
}

}  // namespace
}  // namespace strov
