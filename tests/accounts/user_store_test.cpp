/*
 * Checks the users file from text to disk: parsing and writing its JSON form, loading it, and the
 * ways of saving it. Loading never has to fail outright: a missing or blank file gives an empty
 * store, and an unusable one is renamed out of the way first so that a later save can't overwrite
 * it. Saves are tried with room and under a file size limit, and after a failure the old file must
 * still be whole. A WrittenUsersFile is passed from one batch save to the next and must follow
 * what is on disk, which the last two tests trace step by step.
 */
#include "accounts/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "files/atomic_file.h"
#include "files/file_read.h"
#include "os/wall_clock.h"
#include "support/file_size_limit.h"
#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::TempDir;

// Shaped like a real record, 118 characters long, but no password was hashed for it. These tests
// treat records as plain text, and the sizes of the files they expect depend on this length.
const std::string kRecordA = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(43, 'A') + "$" + std::string(43, 'a');
const std::string kRecordB = "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(43, 'B') + "$" + std::string(43, 'b');

// A failed ASSERT in here leaves only this helper; the test that called it goes on.
void write_file(const fs::path& path, std::string_view bytes) { ASSERT_FALSE(replace_file_atomically(path, bytes)); }

std::string read_text(const fs::path& path) { return read_whole_file(path).bytes; }

// The order of a directory listing is unspecified, so callers may rely on the number found, but
// not on which comes first once there are two.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("users.json.unusable-")) found.push_back(entry.path());
  }
  return found;
}

TEST(UserStoreTest, AcceptsAnyLayoutOfAnObjectOfStrings) {
  struct Case {
    std::string_view text;
    UserStore expected;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \t\r\n{ }\n\n", {}},
      {R"({"alice":"r1"})", {{"alice", "r1"}}},
      {"{\n\"b\" :\"2\" ,\r\n\t\"a\":\"1\"}", {{"a", "1"}, {"b", "2"}}},
      {R"({"bob":"old","bob":"new"})", {{"bob", "new"}}},               // the later one wins
      {R"({"Bob":"r","b.o b":"r","":""})", {{"Bob", "r"}, {"b.o b", "r"}, {"", ""}}},  // taken as they stand
      {R"({"\u00e9\n":"a\"b\\c"})", {{"\xC3\xA9\n", "a\"b\\c"}}},
  };
  for (const Case& c : cases) {
    std::optional<UserStore> store = parse_users_file(c.text);
    ASSERT_TRUE(store) << c.text;
    EXPECT_EQ(*store, c.expected) << c.text;
  }
}

TEST(UserStoreTest, RefusesEverythingElseWhole) {
  // Refusal is nullopt and not an empty store, which lets a caller tell a broken file from one
  // without accounts. Blank text is refused here as well, so load_users has to treat a blank file
  // separately.
  const std::string_view cases[] = {
      "",
      "   ",
      "[]",
      R"("alice")",
      "null",
      R"({"alice":"r1",})",             // trailing comma
      R"({"alice":"r1"} x)",            // text after the object
      R"({"alice":"r1"}{})",
      R"({"alice":{"hash":"r1"}})",     // nested object
      R"({"alice":"r1","bob":7})",      // one non-string value spoils the file
      R"({"alice":null})",
      R"({"alice":"r1")",
      "{'alice':'r1'}",
      "{\"alice\":\"\xFF\"}",           // not UTF-8
      "\xEF\xBB\xBF{}",                 // a byte-order mark is not JSON white space
      "{} // comment",
  };
  for (std::string_view text : cases) EXPECT_EQ(parse_users_file(text), std::nullopt) << text;
}

TEST(UserStoreTest, WritesTheFileFormByteForByte) {
  // The text has no newline at its end, in the empty form or in the others.
  EXPECT_EQ(users_file_text({}), "{}");
  EXPECT_EQ(users_file_text({{"alice", kRecordA}}), "{\n  \"alice\": \"" + kRecordA + "\"\n}");

  const std::string text = users_file_text({{"alice", kRecordA}, {"bob", kRecordB}});
  const std::string alice = "  \"alice\": \"" + kRecordA + "\"";
  const std::string bob = "  \"bob\": \"" + kRecordB + "\"";
  // Either order is right; the comma goes on whichever line comes first.
  EXPECT_TRUE(text == "{\n" + alice + ",\n" + bob + "\n}" || text == "{\n" + bob + ",\n" + alice + "\n}") << text;

  EXPECT_EQ(users_file_text({{"a\"\\\x01\x1f\t", "\b\f\n\r"}}),
            "{\n  \"a\\\"\\\\\\u0001\\u001f\\t\": \"\\b\\f\\n\\r\"\n}");
}

TEST(UserStoreTest, WrittenFileLoadsBackToTheSameStore) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  // The third name holds quotes and a newline, so the round trip works only if writing and reading
  // agree on the escapes.
  UserStore store{{"alice", kRecordA}, {"bob", kRecordB}, {"odd \"name\"\n", "x"}};
  ASSERT_FALSE(save_users(store, file));
  EXPECT_EQ(load_users(file), store);
}

TEST(UserStoreTest, MissingOrBlankFileGivesAnEmptyStoreAndStaysPut) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  EXPECT_TRUE(load_users(file).empty());
  // Loading must not create the file; it appears with the first save.
  EXPECT_FALSE(fs::exists(file));

  write_file(file, " \n\t");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_users(file).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a blank file is no problem";
  EXPECT_EQ(read_text(file), " \n\t");
  EXPECT_TRUE(set_aside_files(dir.path).empty());
}

TEST(UserStoreTest, UnusableFileIsMovedAsideWithItsContentBeforeAnySave) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  // A trailing comma alone spoils this file. The account's record in it is still readable to a
  // person, which is why the content has to survive.
  const std::string broken = R"({"alice":")" + kRecordA + R"(",})";
  write_file(file, broken);

  // Taken before and after the load, so the time in the new name can be checked as a range without
  // a fixed clock.
  const std::int64_t before = unix_seconds_now();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_users(file).empty());
  const std::string log = testing::internal::GetCapturedStderr();
  const std::int64_t after = unix_seconds_now();

  EXPECT_FALSE(fs::exists(file));
  std::vector<fs::path> aside = set_aside_files(dir.path);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), broken);
  // The prefix "users.json.unusable-" is 20 characters long. std::stoll stops at the first
  // character that isn't a digit, so something added after the seconds doesn't disturb the check.
  const std::int64_t stamp = std::stoll(aside[0].filename().string().substr(20));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(log, "users.json unusable, set aside as " + aside[0].filename().string() + "\n");

  // A second unusable file in the same second never replaces the first.
  write_file(file, "not json");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(load_users(file).empty());
  const std::string second_log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(set_aside_files(dir.path).size(), 2u);
  EXPECT_TRUE(second_log.starts_with("users.json unusable, set aside as users.json.unusable-")) << second_log;
  // Each log line contains the name the file was given, so different lines mean that different
  // names were used.
  EXPECT_NE(second_log, log);
  EXPECT_EQ(read_text(aside[0]), broken);
}

TEST(UserStoreTest, UnreadableEntryIsMovedAsideToo) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  // A directory can be opened but not read as a file, whoever runs the test; a file without read
  // permission would still be readable for root.
  fs::create_directory(file);
  EXPECT_TRUE(load_users(file).empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(set_aside_files(dir.path).size(), 1u);
}

// The file holds password hashes: nobody but the server's user may read it.
TEST(UserStoreTest, NewUsersFileIsOwnerOnlyUnderUmask022) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  // Under umask 022 a file created with the common mode 0666 would end up 0644, readable by
  // everybody. The mask belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  const mode_t old_mask = ::umask(022);
  const std::error_code first = save_users(UserStore{{"alice", kRecordA}}, file);
  WrittenUsersFile written;
  const std::error_code batch =
      save_users_with(UserStore{{"alice", kRecordA}}, {{"bob", kRecordB}}, file, written).error;
  ::umask(old_mask);
  ASSERT_FALSE(first);
  ASSERT_FALSE(batch);
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UserStoreTest, AddUserSavesEveryAccount) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  UserStore store;
  ASSERT_FALSE(add_user(store, file, "alice", kRecordA));
  EXPECT_EQ(read_text(file), "{\n  \"alice\": \"" + kRecordA + "\"\n}");
  ASSERT_FALSE(add_user(store, file, "bob", kRecordB));
  EXPECT_EQ(load_users(file), store);
  // Must stop the test when the name isn't found, because the next line dereferences the pointer.
  ASSERT_NE(find_user(store, "bob"), nullptr);
  EXPECT_EQ(*find_user(store, "bob"), kRecordB);
  EXPECT_EQ(find_user(store, "Bob"), nullptr);
}

TEST(UserStoreTest, FailedSaveUndoesTheAddKeepsTheFileAndLogsOneLine) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  UserStore store;
  ASSERT_FALSE(add_user(store, file, "alice", kRecordA));
  const std::string saved = read_text(file);

  testing::internal::CaptureStderr();
  std::error_code error;
  {
    // The old content would fit with 10 bytes to spare, but bob's line needs more than the 118 of
    // his record. The limit ends with the block, so the later save and the log capture aren't held
    // back by it.
    FileSizeLimit limit(saved.size() + 10);
    error = add_user(store, file, "bob", kRecordB);
  }
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(log, "users.json write failed: File too large (os error 27)\n");
  // The add goes into the store and the file or into neither. An account left in memory alone
  // would work until a restart and then be gone.
  EXPECT_EQ(store, (UserStore{{"alice", kRecordA}}));
  EXPECT_EQ(read_text(file), saved);
  EXPECT_FALSE(fs::exists(temporary_path_for(file)));

  // The name stayed free.
  EXPECT_FALSE(add_user(store, file, "bob", kRecordB));
  EXPECT_EQ(load_users(file).size(), 2u);
}

TEST(UserStoreTest, BatchIsWrittenBesideTheStoreWhichNeitherChanges) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  const UserStore store{{"alice", kRecordA}};
  const UserStore batch{{"bob", kRecordB}, {"carol", kRecordA}};
  WrittenUsersFile written;
  ASSERT_FALSE(save_users_with(store, batch, file, written).error);
  EXPECT_EQ(load_users(file), (UserStore{{"alice", kRecordA}, {"bob", kRecordB}, {"carol", kRecordA}}));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(batch.size(), 2u);
  // Writing a store and a batch together must give the same text as one store holding both.
  EXPECT_EQ(users_file_text({}, {{"bob", kRecordB}}), users_file_text({{"bob", kRecordB}}));

  const std::string saved = read_text(file);
  testing::internal::CaptureStderr();
  std::error_code error;
  {
    // Only alice would fit, so the failure also shows that the batch is part of what gets written.
    FileSizeLimit limit(users_file_text(store).size() + 10);  // room for the store alone
    WrittenUsersFile fresh;
    error = save_users_with(store, {{"dave", kRecordB}, {"erin", kRecordB}}, file, fresh).error;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "users.json write failed: File too large (os error 27)\n");
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_EQ(read_text(file), saved);
}

// The writer keeps the text it wrote and adds each batch's lines to it: after
// any run of batches, failed ones among them, the file holds exactly the
// accounts of the batches that succeeded, in the written form, and the kept
// text is the file's.
TEST(UserStoreTest, KeptTextFollowsTheFileThroughBatchesThatFailAndSucceed) {
  struct Step {
    UserStore batch;
    bool fails;  // the file may not grow
  };
  const std::vector<Step> steps = {
      {{{"alice", kRecordA}}, true},  // fails while the file is "{}"
      {{{"alice", kRecordA}}, false},
      {{{"bob", kRecordB}, {"carol \"c\"", kRecordA}}, false},
      {{{"dave", kRecordB}, {"erin", kRecordB}}, true},
      {{{"dave", kRecordB}}, false},
  };
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  UserStore store;
  WrittenUsersFile written;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    testing::internal::CaptureStderr();
    std::error_code error;
    {
      std::optional<FileSizeLimit> limit;
      // The limit is exactly the length of the kept text: a file of the present size could be
      // written, but one more byte fails.
      if (step.fails) limit.emplace(written.text.size());
      error = save_users_with(store, step.batch, file, written).error;
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(static_cast<bool>(error), step.fails) << "step " << i;
    // Mirrors what the caller has to do: take the batch into its own store only after the write
    // succeeded.
    if (!error) store.insert(step.batch.begin(), step.batch.end());

    SCOPED_TRACE("step " + std::to_string(i));
    // After the failed first step there is still no file, and the kept text must then read "{}".
    const std::string on_disk = fs::exists(file) ? read_text(file) : "{}";
    EXPECT_EQ(written.text, on_disk);
    EXPECT_EQ(load_users(file), store);
    // The lines may stand in another order than in users_file_text, so only the lengths can be
    // compared.
    EXPECT_EQ(on_disk.size(), users_file_text(store).size());  // the same form, lines in another order
  }
}

// An operator's edits (a record changed, an account gone) beside a batch of
// signups: the file holds the edited store and the batch, and the kept text
// follows it, as signups after the edits append to it; a failed write leaves
// the file and drops the kept text, which the next write makes anew.
TEST(UserStoreTest, EditsAreWrittenWithTheBatchAndTheKeptTextFollows) {
  TempDir dir;
  const fs::path file = dir.path / "users.json";
  UserStore store{{"alice", kRecordA}, {"bob", kRecordA}, {"carol", kRecordA}};
  WrittenUsersFile written;
  ASSERT_FALSE(save_users_with(store, {}, file, written).error);
  const std::string before = read_text(file);

  // An edit without a value removes the account; one with a value replaces its record.
  const AccountEdits edits{{"alice", std::nullopt}, {"bob", kRecordB}};
  testing::internal::CaptureStderr();
  FileReplacement failed;
  {
    // The edited file loses alice and gains dave, so with records of equal length it is one byte
    // shorter than before. The limit therefore has to lie below the old size for the write to
    // fail.
    FileSizeLimit limit(before.size() - 10);
    failed = save_users_edited(store, edits, {{"dave", kRecordB}}, file, written);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "users.json write failed: File too large (os error 27)\n");
  EXPECT_TRUE(failed.error && !failed.replaced);
  EXPECT_EQ(read_text(file), before);
  // Empty means unknown: the text may already have been changed for the edits, so the next save
  // has to build it from the store.
  EXPECT_EQ(written.text, "");

  ASSERT_FALSE(save_users_edited(store, edits, {{"dave", kRecordB}}, file, written).error);
  // The test applies the edits and the batch to its own store by hand, as later saves start from
  // what the caller passes in.
  store = {{"bob", kRecordB}, {"carol", kRecordA}, {"dave", kRecordB}};
  EXPECT_EQ(load_users(file), store);
  EXPECT_EQ(written.text, read_text(file));
  // A plain batch after the edits would bring alice back or lose dave if the kept text were out of
  // date.
  ASSERT_FALSE(save_users_with(store, {{"erin", kRecordA}}, file, written).error);
  store.emplace("erin", kRecordA);
  EXPECT_EQ(load_users(file), store);
  EXPECT_EQ(written.text, read_text(file));
}

}  // namespace
}  // namespace strov
