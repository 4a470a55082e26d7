#include "files/atomic_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "files/file_read.h"
#include "support/file_size_limit.h"
#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::TempDir;

std::string read_text(const fs::path& path) {
  FileRead file = read_whole_file(path);
  EXPECT_FALSE(file.error) << path << ": " << file.error.message();
  return file.bytes;
}

TEST(AtomicFileTest, ReplacesTheWholeContent) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  ASSERT_FALSE(replace_file_atomically(target, std::string(10'000, 'x')));
  ASSERT_FALSE(replace_file_atomically(target, "short"));
  EXPECT_EQ(read_text(target), "short");
  ASSERT_FALSE(replace_file_atomically(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_FALSE(fs::exists(temporary_path_for(target)));
}

TEST(AtomicFileTest, NewFileTakesTheUmaskAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  const fs::path target = dir.path / "doc.json";
  mode_t old_mask = ::umask(027);
  std::error_code error = replace_file_atomically(target, "a");
  ::umask(old_mask);
  ASSERT_FALSE(error);
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_FALSE(replace_file_atomically(target, "b"));
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AtomicFileTest, OwnerOnlyFileIsCreated0600UnderAnyUmaskAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  mode_t old_mask = ::umask(022);
  std::error_code error = replace_file_atomically(target, "a", NewFileAccess::owner_only);
  ::umask(old_mask);
  ASSERT_FALSE(error);
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_FALSE(replace_file_atomically(target, "b", NewFileAccess::owner_only));
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicFileTest, FailedWriteKeepsThePreviousContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  ASSERT_FALSE(replace_file_atomically(target, "previous"));
  {
    FileSizeLimit limit(1000);
    std::error_code error = replace_file_atomically(target, std::string(5000, 'n'));
    EXPECT_EQ(error, std::errc::file_too_large);
  }
  EXPECT_EQ(read_text(target), "previous");
  EXPECT_FALSE(fs::exists(temporary_path_for(target)));
}

TEST(AtomicFileTest, StaleTemporaryOrLinkUnderItsNameIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  const fs::path outside = dir.path / "outside";
  ASSERT_FALSE(replace_file_atomically(outside, "untouched"));
  fs::create_symlink(outside, temporary_path_for(target));

  ASSERT_FALSE(replace_file_atomically(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(read_text(outside), "untouched");
  EXPECT_FALSE(fs::exists(temporary_path_for(target)));
}

TEST(AtomicFileTest, MissingDirectoryIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const fs::path target = dir.path / "gone" / "users.json";
  EXPECT_EQ(replace_file_atomically(target, "x"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

TEST(FileReadTest, ReadsWholeFilesAndReportsWhatIsNotOne) {
  TempDir dir;
  const std::string big(3 * 65536 + 7, 'q');
  ASSERT_FALSE(replace_file_atomically(dir.path / "big", big));
  EXPECT_EQ(read_text(dir.path / "big"), big);
  EXPECT_EQ(read_whole_file(dir.path / "missing").error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(dir.path).error, std::errc::is_a_directory);
}

}  // namespace
}  // namespace strov
