/*
 * Exercises replacing, setting aside and reading whole files against a real file system, each test
 * that touches files working under its own TempDir. Calls report failure through a
 * std::error_code, which is true when set, so ASSERT_FALSE around a call means it succeeded. Most
 * tests write with replace_file_atomically and read back through read_text, so a fault in either
 * one shows up here. Several also check that nothing is left at temporary_path_for(target), after
 * failure as well as success.
 */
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

// A read error is recorded without stopping the test, and the bytes are still returned. The fatal
// ASSERT macros return no value, so they cannot be used in a function that returns a string.
std::string read_text(const fs::path& path) {
  FileRead file = read_whole_file(path);
  EXPECT_FALSE(file.error) << path << ": " << file.error.message();
  return file.bytes;
}

TEST(AtomicFileTest, ReplacesTheWholeContent) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  // The long content comes first so that bytes surviving from it would show: 10,000 bytes are
  // followed by 5, then by none.
  ASSERT_FALSE(replace_file_atomically(target, std::string(10'000, 'x')));
  ASSERT_FALSE(replace_file_atomically(target, "short"));
  EXPECT_EQ(read_text(target), "short");
  ASSERT_FALSE(replace_file_atomically(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_FALSE(fs::exists(temporary_path_for(target)));
}

// A new file's mode comes from the access asked for and the umask; an
// existing file's is narrowed to its owner's and group's bits.
TEST(AtomicFileTest, NewFileModeFollowsTheAccessAndAReplacementDropsOthersAndSpecialBits) {
  struct Case {
    NewFileAccess access;
    mode_t umask;
    mode_t created;   // the new file's mode
    mode_t existing;  // set on it before a second replacement
    mode_t replaced;  // what the second replacement leaves
  };
  // For process_default, 0666 less the umask 027 gives 0640. For owner_only the result is 0600
  // even with umask 0. A replacement keeps at most 0770 of the existing mode: 04755 becomes 0750,
  // and 0400 stays 0400 because narrowing adds no bits.
  const Case cases[] = {
      {NewFileAccess::process_default, 027, 0640, 0600, 0600},
      {NewFileAccess::owner_only, 022, 0600, 0640, 0640},
      {NewFileAccess::owner_only, 0, 0600, 0644, 0640},
      {NewFileAccess::owner_only, 077, 0600, 04755, 0750},
      {NewFileAccess::owner_only, 022, 0600, 03777, 0770},
      {NewFileAccess::owner_only, 022, 0600, 0400, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.existing);
    TempDir dir;
    const fs::path target = dir.path / "doc.json";
    // The umask is process-wide and covers both replacements. The 077 row depends on that: 04755
    // must still end as 0750, so the group's bits come from the existing file and are not masked
    // away.
    const mode_t old_mask = ::umask(c.umask);
    const std::error_code error = replace_file_atomically(target, "a", c.access);
    ASSERT_FALSE(error);
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.created);

    // chmod ignores the umask, so the existing mode is set as the table gives it.
    ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
    const std::error_code second = replace_file_atomically(target, "b", c.access);
    ::umask(old_mask);
    ASSERT_FALSE(second);
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.replaced);
    EXPECT_EQ(read_text(target), "b");
  }
}

// The group's bits are kept only while the file stays the group's: given to
// another group, they would open it to other people.
TEST(AtomicFileTest, ReplacementModeKeepsTheGroupsBitsOnlyForTheSameGroup) {
  struct Case {
    mode_t old_mode;
    bool group_kept;
    mode_t mode;
  };
  // With the group kept the mask is 0770, otherwise 0700, so 0070 without its group leaves 0000.
  // The last row carries the regular-file type bits of a raw st_mode, which must be dropped too.
  const Case cases[] = {
      {0640, true, 0640}, {0644, true, 0640}, {04755, true, 0750}, {07777, true, 0770},
      {0640, false, 0600}, {0777, false, 0700}, {0070, false, 0000}, {0100644, true, 0640},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replacement_mode(c.old_mode, c.group_kept), c.mode) << std::oct << c.old_mode << " " << c.group_kept;
  }
}

TEST(AtomicFileTest, SetAsideMovesTheFileNeverOverAnotherAndNeverThroughALink) {
  TempDir dir;
  const fs::path target = dir.path / "ada.json";
  const fs::path aside = dir.path / "ada.json.orphan-100";

  // A missing source is reported as an error, and nothing is created under the aside name.
  EXPECT_EQ(set_file_aside(target, aside).error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(aside));

  // Each set-aside under a name already taken gets the next free suffix.
  const std::string contents[] = {"first", "second", "third"};
  const fs::path expected[] = {aside, dir.path / "ada.json.orphan-100-1", dir.path / "ada.json.orphan-100-2"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(replace_file_atomically(target, contents[i]));
    const FileSetAside moved = set_file_aside(target, aside);
    ASSERT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.moved_to, expected[i]);
    EXPECT_FALSE(fs::exists(target));
  }
  // Read back only after all three moves, so a later move that overwrote an earlier file would be
  // noticed.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_text(expected[i]), contents[i]);

  // A link is what moves; what it names stays where it is.
  const fs::path outside = dir.path / "outside";
  ASSERT_FALSE(replace_file_atomically(outside, "elsewhere"));
  // The name is free again because the last set-aside moved the file away; create_symlink would
  // throw if it were taken.
  fs::create_symlink(outside, target);
  const FileSetAside link = set_file_aside(target, dir.path / "link-aside");
  ASSERT_FALSE(link.error);
  EXPECT_TRUE(fs::is_symlink(link.moved_to));
  EXPECT_EQ(read_text(outside), "elsewhere");
}

TEST(AtomicFileTest, FailedWriteKeepsThePreviousContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path / "users.json";
  ASSERT_FALSE(replace_file_atomically(target, "previous"));
  {
    // 5000 bytes cannot fit under a limit of 1000, so the failure comes while writing, when a
    // temporary file may already exist.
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
  // If the write opened this name and followed the link, "new" would land in the outside file.
  fs::create_symlink(outside, temporary_path_for(target));

  ASSERT_FALSE(replace_file_atomically(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(read_text(outside), "untouched");
  // fs::exists follows links and the outside file exists, so this would also catch the planted
  // link still being there.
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
  // 196,615 bytes: a reader taking 65,536 at a time needs three full reads and a last one of 7.
  const std::string big(3 * 65536 + 7, 'q');
  ASSERT_FALSE(replace_file_atomically(dir.path / "big", big));
  EXPECT_EQ(read_text(dir.path / "big"), big);
  EXPECT_EQ(read_whole_file(dir.path / "missing").error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_whole_file(dir.path).error, std::errc::is_a_directory);
}

}  // namespace
}  // namespace strov
