#include "worlds/open_world_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "files/atomic_file.h"
#include "files/open_file.h"
#include "support/server_process.h"
#include "worlds/world_store.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

// What this process's descriptors name, as /proc/self/fd shows them: a path,
// with " (deleted)" once its name is gone.
std::vector<std::string> open_descriptor_targets() {
  std::vector<std::string> targets;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;  // the iterator's own descriptor is gone by now
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) targets.push_back(target.string());
  }
  return targets;
}

std::size_t descriptors_naming(const std::string& target) {
  std::size_t count = 0;
  for (const std::string& each : open_descriptor_targets()) count += each == target;
  return count;
}

// A store whose files are held, over a data directory with its worlds
// directory.
struct HeldFilesFixture : testing::Test {
  HeldFilesFixture() {
    fs::create_directories(dir.path / "data" / "worlds");
    store.data_dir = (dir.path / "data").string();
    store.open_files = std::make_shared<OpenWorldFiles>();
  }
  fs::path path_of(const std::string& user) const { return store.file_for(user); }
  // As /proc/self/fd names the file, while named and once replaced.
  std::string held_name(const std::string& user) const {
    return fs::canonical(path_of(user).parent_path()) / (user + ".json");
  }
  std::string replaced_name(const std::string& user) const { return held_name(user) + " (deleted)"; }

  // The bytes a GET would send, from memory or from the file.
  std::optional<std::string> reply_bytes(const std::string& user, std::uint64_t in_memory_below) const {
    std::optional<WorldForReply> world = store.load_for_reply(user, in_memory_below);
    if (!world) return std::nullopt;
    if (!world->file) return world->text;
    std::string bytes;
    if (read_open_file(*world->file, bytes)) return std::nullopt;
    return bytes;
  }

  test::TempDir dir;
  WorldStore store;
};

// Both ways a GET takes a document: read into memory, and sent from the file.
constexpr std::uint64_t kInMemory = UINT64_MAX;
constexpr std::uint64_t kFromFile = 0;

TEST_F(HeldFilesFixture, AnUnchangedFileIsOpenedOnceAndStaysHeld) {
  ASSERT_FALSE(replace_file_atomically(path_of("alice"), "[1]"));
  std::optional<WorldForReply> first = store.load_for_reply("alice", kFromFile);
  std::optional<WorldForReply> second = store.load_for_reply("alice", kFromFile);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->file, second->file);
  first.reset();
  second.reset();
  // Held after the replies are gone, once, and read from again.
  EXPECT_EQ(descriptors_naming(held_name("alice")), 1u);
  EXPECT_EQ(store.load("alice"), "[1]");
  EXPECT_EQ(descriptors_naming(held_name("alice")), 1u);
}

// Overwrites the start of the file itself, keeping its inode and size.
void write_in_place(const fs::path& path, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(HeldFilesFixture, AHeldFileChangedInPlaceGivesItsNewBytes) {
  for (std::uint64_t in_memory_below : {kInMemory, kFromFile}) {
    SCOPED_TRACE(in_memory_below == kInMemory ? "in memory" : "from the file");
    ASSERT_FALSE(replace_file_atomically(path_of("alice"), "[1, 2]"));
    ASSERT_EQ(reply_bytes("alice", in_memory_below), "[1, 2]");
    write_in_place(path_of("alice"), "[3");
    EXPECT_EQ(reply_bytes("alice", in_memory_below), "[3, 2]");
    write_in_place(path_of("alice"), "\"\xFF");
    EXPECT_EQ(reply_bytes("alice", in_memory_below), std::nullopt);
    write_in_place(path_of("alice"), "[4");
    EXPECT_EQ(reply_bytes("alice", in_memory_below), "[4, 2]");
  }
}

TEST_F(HeldFilesFixture, AFileRenamedOverTheNameFromOutsideIsReadAtTheNextLoad) {
  for (std::uint64_t in_memory_below : {kInMemory, kFromFile}) {
    SCOPED_TRACE(in_memory_below == kInMemory ? "in memory" : "from the file");
    ASSERT_FALSE(replace_file_atomically(path_of("alice"), "\"old\""));
    ASSERT_EQ(reply_bytes("alice", in_memory_below), "\"old\"");
    ASSERT_FALSE(replace_file_atomically(path_of("alice"), "\"new\""));  // same size
    EXPECT_EQ(descriptors_naming(replaced_name("alice")), 1u);  // until that next load
    EXPECT_EQ(reply_bytes("alice", in_memory_below), "\"new\"");
    EXPECT_EQ(descriptors_naming(replaced_name("alice")), 0u);
  }
}

TEST_F(HeldFilesFixture, WhatTakesTheNameOfAHeldFileIsNoneAndNothingIsHeld) {
  const struct {
    const char* what;
    void (*place)(const fs::path&);
  } cases[] = {
      {"nothing", [](const fs::path& path) { fs::remove(path); }},
      {"a directory",
       [](const fs::path& path) {
         fs::remove(path);
         fs::create_directory(path);
       }},
      // Opening a FIFO without O_NONBLOCK would hang this test.
      {"a FIFO",
       [](const fs::path& path) {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(replace_file_atomically(path_of("alice"), "{}"));
    ASSERT_EQ(store.load("alice"), "{}");
    ASSERT_TRUE(store.open_files->holds("alice"));
    c.place(path_of("alice"));
    for (std::uint64_t in_memory_below : {kInMemory, kFromFile}) {
      EXPECT_FALSE(store.load_for_reply("alice", in_memory_below));
    }
    EXPECT_FALSE(store.open_files->holds("alice"));
    EXPECT_EQ(descriptors_naming(replaced_name("alice")), 0u);
    // A document placed there again is found.
    fs::remove_all(path_of("alice"));
    ASSERT_FALSE(replace_file_atomically(path_of("alice"), "[\"back\"]"));
    EXPECT_EQ(store.load("alice"), "[\"back\"]");
  }
}

TEST_F(HeldFilesFixture, ASaveLetsTheReplacedFileGoAtOnce) {
  ASSERT_FALSE(store.save("alice", std::string(100000, ' ') + "{}").error);
  ASSERT_TRUE(store.load_for_reply("alice", kFromFile));
  ASSERT_EQ(descriptors_naming(held_name("alice")), 1u);
  ASSERT_FALSE(store.save("bob", "1").error);  // another user's save keeps it
  ASSERT_EQ(descriptors_naming(held_name("alice")), 1u);

  ASSERT_FALSE(store.save("alice", "[]").error);
  EXPECT_FALSE(store.open_files->holds("alice"));
  EXPECT_EQ(descriptors_naming(replaced_name("alice")), 0u);
  EXPECT_EQ(descriptors_naming(held_name("alice")), 0u);
  EXPECT_EQ(store.load("alice"), "[]");
}

TEST_F(HeldFilesFixture, NoMoreThanTheCapacityIsHeld) {
  // 20 is no multiple of the number of locks the users are spread over.
  for (std::size_t capacity : {1u, 7u, 20u}) {
    SCOPED_TRACE(capacity);
    store.open_files = std::make_shared<OpenWorldFiles>(capacity);
    for (int user = 0; user < 100; ++user) {
      const std::string name = "user" + std::to_string(user);
      ASSERT_FALSE(replace_file_atomically(path_of(name), std::to_string(user)));
      ASSERT_EQ(store.load(name), std::to_string(user));
      ASSERT_LE(store.open_files->size(), capacity);
    }
    EXPECT_GE(store.open_files->size(), 1u);
    std::size_t world_descriptors = 0;
    const std::string worlds = fs::canonical(path_of("x").parent_path()).string() + "/";
    for (const std::string& target : open_descriptor_targets()) world_descriptors += target.starts_with(worlds);
    EXPECT_EQ(world_descriptors, store.open_files->size());
  }
}

// Lowers this process's descriptor limit so that only about `left` more can
// be opened (new descriptors take the lowest free numbers below the limit).
class FewDescriptorsLeft {
 public:
  explicit FewDescriptorsLeft(int left) {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    std::set<int> in_use;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      in_use.insert(std::stoi(entry.path().filename().string()));
    }
    int below = 0;
    for (int free = 0; free < left; ++below) free += !in_use.contains(below);
    rlimit limit{static_cast<rlim_t>(below), previous_.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit(RLIMIT_NOFILE) failed");
  }
  ~FewDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
  FewDescriptorsLeft(const FewDescriptorsLeft&) = delete;
  FewDescriptorsLeft& operator=(const FewDescriptorsLeft&) = delete;

 private:
  rlimit previous_{};
};

TEST_F(HeldFilesFixture, HeldFilesGiveWayWhenDescriptorsRunOut) {
  for (int user = 0; user < 12; ++user) {
    ASSERT_FALSE(replace_file_atomically(path_of("user" + std::to_string(user)), std::to_string(user)));
  }
  FewDescriptorsLeft limit(4);
  for (int round = 0; round < 2; ++round) {
    for (int user = 0; user < 12; ++user) {
      EXPECT_EQ(store.load("user" + std::to_string(user)), std::to_string(user)) << "user" << user;
    }
  }
}

// A document that names its user and version and whose every byte follows
// from them, in sizes on both sides of the in-memory threshold.
std::string versioned_document(const std::string& user, int version) {
  std::string document = user + " " + std::to_string(version) + " ";
  document.append(static_cast<std::size_t>(version % 5) * 3000, static_cast<char>('a' + version % 26));
  return document;
}

bool is_some_version_of(const std::string& user, const std::string& document) {
  if (!document.starts_with(user + " ")) return false;
  int version = -1;
  const char* digits = document.data() + user.size() + 1;
  std::from_chars(digits, document.data() + document.size(), version);
  return version >= 0 && document == versioned_document(user, version);
}

TEST_F(HeldFilesFixture, ConcurrentLoadsAndSavesGiveOnlyWholeDocumentsOfTheirOwnUser) {
  store.checked = std::make_shared<CheckedFiles>();
  store.open_files = std::make_shared<OpenWorldFiles>(4);  // fewer than the users: shards start over
  const std::vector<std::string> users = {"ann", "ben", "cat", "dan", "eve", "fay"};
  for (const std::string& user : users) ASSERT_FALSE(store.save(user, versioned_document(user, 0)).error);

  std::atomic<bool> saving = true;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> loaders;
  for (int thread = 0; thread < 4; ++thread) {
    loaders.emplace_back([&, thread] {
      for (int i = 0; i < 1500; ++i) {
        const std::string& user = users[static_cast<std::size_t>(i * 7 + thread) % users.size()];
        std::optional<std::string> bytes = reply_bytes(user, 8000);
        if (!bytes || !is_some_version_of(user, *bytes)) ++wrong;
      }
    });
  }
  std::thread saver([&] {
    for (int version = 1; saving; ++version) {
      const std::string& user = users[static_cast<std::size_t>(version) % users.size()];
      if (store.save(user, versioned_document(user, version)).error) ++wrong;
    }
  });
  for (std::thread& loader : loaders) loader.join();
  saving = false;
  saver.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(store.open_files->size(), 4u);
}

}  // namespace
}  // namespace strov

namespace strov {
namespace {

// A version goes with the very file it was found in: kept while the path
// names that file, gone with it, and never given to a file opened later.
TEST(OpenWorldFilesVersions, AVersionStaysWithTheFileItWasFoundIn) {
  test::TempDir dir;
  const std::filesystem::path path = dir.path / "alice.json";
  ASSERT_FALSE(replace_file_atomically(path, "[1]"));
  OpenWorldFiles files;
  HeldWorldFile first = files.open("alice", path.c_str());
  ASSERT_FALSE(first.error);
  EXPECT_FALSE(first.version);
  files.remember_version("alice", *first.file, world_tag_of("[1]"));
  EXPECT_EQ(files.open("alice", path.c_str()).version, world_tag_of("[1]"));

  ASSERT_FALSE(replace_file_atomically(path, "[2]"));
  HeldWorldFile second = files.open("alice", path.c_str());
  EXPECT_FALSE(second.version);
  // A read of the old file that finishes late records nothing for the new one.
  files.remember_version("alice", *first.file, world_tag_of("[1]"));
  EXPECT_FALSE(files.open("alice", path.c_str()).version);
  files.remember_version("alice", *second.file, world_tag_of("[2]"));
  EXPECT_EQ(files.open("alice", path.c_str()).version, world_tag_of("[2]"));
  files.forget("alice");
  EXPECT_FALSE(files.open("alice", path.c_str()).version);
}

}  // namespace
}  // namespace strov
