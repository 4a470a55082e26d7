#include "worlds/world_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <vector>

#include "files/atomic_file.h"
#include "files/file_read.h"
#include "files/open_file.h"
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
  std::string document(1002, '0');
  document.front() = '[';
  document.back() = ']';
  {
    // Room for the captured log line, not for the new document.
    FileSizeLimit limit(200);
    saved = store.save("alice", document);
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

// What a GET would send: the text, or the bytes of the open file.
std::optional<std::string> reply_bytes(const WorldStore& store, std::string_view user, std::uint64_t in_memory_below) {
  std::optional<WorldForReply> world = store.load_for_reply(user, in_memory_below);
  if (!world) return std::nullopt;
  if (!world->file) return world->text;
  std::string bytes;
  EXPECT_FALSE(read_open_file(*world->file, bytes));
  EXPECT_EQ(bytes.size(), world->file->size());
  return bytes;
}

TEST_F(WorldsFixture, LoadForReplyChecksLargeFilesAsTheyAreReadThrough) {
  // Pieces of 64 KiB: characters that straddle a piece boundary, and bad
  // bytes right at one and at the very end.
  const std::string run(65535, 'a');
  // Appended piece by piece: GCC 12's -Wrestrict misreads chains of operator+.
  const auto joined = [](std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text.append(piece);
    return text;
  };
  const struct {
    std::string name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", std::string(200000, 'x'), true},
      {"straddling", joined({"\"", std::string_view(run).substr(1), "\xF0\x9F\x98\x80", run, "\xE2\x82\xAC\""}), true},
      {"bad at a boundary", joined({run, "\xFF", run}), false},
      {"cut at the end", joined({run, run, "\xE2\x82"}), false},
      {"surrogate", joined({run, "\xED\xA0\x80", run}), false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(replace_file_atomically(worlds() / (c.name + ".json"), c.bytes));
    for (std::uint64_t in_memory_below : {std::uint64_t{0}, std::uint64_t{UINT64_MAX}}) {
      SCOPED_TRACE(c.name + (in_memory_below == 0 ? ", from the file" : ", in memory"));
      std::optional<WorldForReply> world = store.load_for_reply(c.name, in_memory_below);
      ASSERT_EQ(world.has_value(), c.valid);
      if (!c.valid) continue;
      EXPECT_EQ(static_cast<bool>(world->file), in_memory_below == 0);
      EXPECT_TRUE(reply_bytes(store, c.name, in_memory_below) == c.bytes);
    }
  }
  // What cannot be read is none either way, and a FIFO does not block.
  fs::create_directory(worlds() / "dir.json");
  ASSERT_EQ(::mkfifo((worlds() / "fifo.json").c_str(), 0600), 0);
  for (std::string_view user : {"missing", "dir", "fifo"}) {
    EXPECT_FALSE(store.load_for_reply(user, 0)) << user;
    EXPECT_FALSE(store.load_for_reply(user, UINT64_MAX)) << user;
  }
}

// Overwrites `bytes` at `offset` in the file itself, as an outside editor
// would, keeping its inode and size.
void write_in_place(const fs::path& path, std::size_t offset, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(WorldsFixture, ARecordedFileIsSentUncheckedUntilItChanges) {
  store.checked = std::make_shared<CheckedFiles>();
  const fs::path alice = worlds() / "alice.json";
  const std::string valid(100000, 'v');
  ASSERT_FALSE(replace_file_atomically(alice, valid));
  // Just written: checked but not recorded, so bad bytes written in place
  // right after are found.
  EXPECT_TRUE(reply_bytes(store, "alice", 0) == valid);
  write_in_place(alice, 500, "\xFF");
  EXPECT_FALSE(store.load_for_reply("alice", 0));

  // As if checked long after its last change: the record now stands for
  // the check, and the file is not read through again.
  const FileIdentity bad = open_regular_file(alice).file->identity();
  store.checked->add(bad, bad.changed_ns + 2'000'000'000, world_tag_of(valid));
  EXPECT_TRUE(store.load_for_reply("alice", 0));
  // Any change gives the file a new identity, and a new check finds it.
  write_in_place(alice, 501, "\xFF");
  EXPECT_FALSE(store.load_for_reply("alice", 0));
  ASSERT_FALSE(replace_file_atomically(alice, valid));
  EXPECT_TRUE(reply_bytes(store, "alice", 0) == valid);
}

TEST(CheckedFilesRecord, KeepsOnlySettledFilesAndStartsOverWhenFull) {
  const std::int64_t second = 1'000'000'000;
  const FileIdentity file{.device = 1, .inode = 2, .size = 3, .modified_ns = 10 * second, .changed_ns = 10 * second};
  CheckedFiles record(2);
  record.add(file, 10 * second + second / 2, world_tag_of("3"));  // changed half a second before the check
  EXPECT_FALSE(record.contains(file));
  record.add(file, 11 * second, world_tag_of("3"));
  EXPECT_EQ(record.version_of(file), world_tag_of("3"));
  EXPECT_TRUE(record.contains(file));
  // Each field on its own tells another version.
  std::vector<FileIdentity> others(5, file);
  others[0].device = 9;
  others[1].inode = 9;
  others[2].size = 9;
  others[3].modified_ns += 1;
  others[4].changed_ns += 1;
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_FALSE(record.contains(others[i])) << "field " << i;
  FileIdentity second_file = file;
  second_file.inode = 20;
  FileIdentity third_file = file;
  third_file.inode = 30;
  record.add(second_file, 20 * second, world_tag_of("3"));
  EXPECT_TRUE(record.contains(file));
  record.add(third_file, 20 * second, world_tag_of("3"));  // past the capacity: the record starts over
  EXPECT_FALSE(record.contains(file));
  EXPECT_TRUE(record.contains(third_file));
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

// A world that belongs to nobody goes aside before an account of its name
// is made, bytes and all, and no cache serves it afterwards.
TEST_F(WorldsFixture, OrphanIsSetAsideOutOfEveryLoadsReach) {
  store.open_files = std::make_shared<OpenWorldFiles>();
  store.checked = std::make_shared<CheckedFiles>();
  const std::string large = "[\"" + std::string(64 * 1024, 'o') + "\"]";
  ASSERT_FALSE(store.save("ada", large).error);
  // Held open and recorded as checked, as repeated GETs leave it.
  ASSERT_TRUE(store.load_for_reply("ada", 1024));
  ASSERT_TRUE(store.open_files->holds("ada"));

  const OrphanSetAside aside = store.set_aside_orphan("ada", 1700000000);
  ASSERT_FALSE(aside.error) << aside.error.message();
  EXPECT_EQ(aside.moved_to, worlds() / "ada.json.orphan-1700000000");
  EXPECT_EQ(file_text(aside.moved_to), large);
  EXPECT_FALSE(fs::exists(worlds() / "ada.json"));
  EXPECT_FALSE(store.open_files->holds("ada"));
  EXPECT_EQ(store.load_for_reply("ada", 1024), std::nullopt);
  EXPECT_EQ(store.load("ada"), std::nullopt);

  // The same second again never replaces the first; no world is no error.
  ASSERT_FALSE(store.save("ada", "{}").error);
  EXPECT_EQ(store.set_aside_orphan("ada", 1700000000).moved_to, worlds() / "ada.json.orphan-1700000000-1");
  EXPECT_EQ(file_text(aside.moved_to), large);
  const OrphanSetAside none = store.set_aside_orphan("ada", 1700000001);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.moved_to.empty());
  EXPECT_FALSE(fs::exists(worlds() / "ada.json.orphan-1700000001"));
}

TEST_F(WorldsFixture, FailedSetAsideIsLoggedAndLeavesTheWorldWhereItWas) {
  ASSERT_FALSE(store.save("ada", "[1]").error);
  // Every name it may take is taken: nothing is moved over any of them.
  std::ofstream(worlds() / "ada.json.orphan-1") << "kept";
  for (int suffix = 1; suffix < 100; ++suffix) {
    std::ofstream(worlds() / ("ada.json.orphan-1-" + std::to_string(suffix))) << "kept";
  }
  testing::internal::CaptureStderr();
  const OrphanSetAside failed = store.set_aside_orphan("ada", 1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error, std::errc::file_exists);
  EXPECT_TRUE(failed.moved_to.empty());
  EXPECT_EQ(log, "orphan world set-aside failed for ada: File exists (os error 17)\n");
  EXPECT_EQ(file_text(worlds() / "ada.json"), "[1]");
  EXPECT_EQ(file_text(worlds() / "ada.json.orphan-1"), "kept");
  EXPECT_EQ(file_text(worlds() / "ada.json.orphan-1-99"), "kept");

  // A name the store cannot even look at is an error as well.
  const WorldStore broken{.data_dir = (dir.path / "data" / "worlds" / "ada.json").string()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(broken.set_aside_orphan("bob", 1).error, std::errc::not_a_directory);
  testing::internal::GetCapturedStderr();
}

// New worlds are readable by the server's user alone, whatever the umask.
TEST_F(WorldsFixture, NewWorldIsOwnerOnly) {
  const mode_t old_mask = ::umask(0);
  const WorldSave saved = store.save("ada", "{}");
  ::umask(old_mask);
  ASSERT_FALSE(saved.error);
  struct stat info {};
  ASSERT_EQ(::stat((worlds() / "ada.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace strov
