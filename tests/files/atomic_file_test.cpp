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

// A new file's mode comes from the access asked for and the umask; an
// existing file keeps its own, whatever was asked.
TEST(AtomicFileTest, NewFileModeFollowsTheAccessAndAnExistingOneKeepsItsMode) {
  struct Case {
    NewFileAccess access;
    mode_t umask;
    mode_t created;  // the new file's mode
    mode_t existing;  // set on it before a second replacement, which keeps it
  };
  const Case cases[] = {
      {NewFileAccess::process_default, 027, 0640, 0600},
      {NewFileAccess::owner_only, 022, 0600, 0640},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path / "doc.json";
    const mode_t old_mask = ::umask(c.umask);
    const std::error_code error = replace_file_atomically(target, "a", c.access);
    ::umask(old_mask);
    ASSERT_FALSE(error);
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.created) << std::oct << c.created;

    ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
    ASSERT_FALSE(replace_file_atomically(target, "b", c.access));
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, c.existing) << std::oct << c.existing;
  }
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
