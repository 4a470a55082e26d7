/*
 * Checks the creation of missing directories with owner-only modes, and the test for whether
 * others may write to a directory. Creation walks through existing directories without changing
 * them, and reports anything else in the way as an error. Modes are compared in full, special bits
 * included.
 */
#include "files/private_dirs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Even a umask that lets everything through gives others nothing.
TEST(PrivateDirsTest, MissingDirectoriesAreMadeOwnerOnlyAndExistingOnesKeepTheirMode) {
  TempDir dir;
  fs::create_directory(dir.path / "kept");
  fs::permissions(dir.path / "kept", fs::perms(0755));
  const mode_t old_mask = ::umask(0);
  // The empty last part gives the path a trailing slash, and the next call puts a "." in the
  // middle. Neither may cause an error or an extra directory, and the second call finds everything
  // already there.
  const std::error_code error = make_private_directories(dir.path / "kept" / "a" / "b" / "");
  const std::error_code again = make_private_directories(dir.path / "kept" / "a" / "." / "b");
  ::umask(old_mask);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(again) << again.message();
  EXPECT_EQ(mode_of(dir.path / "kept"), 0755u);
  EXPECT_EQ(mode_of(dir.path / "kept" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "kept" / "a" / "b"), 0700u);
  // An empty path names nothing to create and counts as success.
  EXPECT_FALSE(make_private_directories(""));
}

TEST(PrivateDirsTest, WhatIsInTheWayIsAnErrorAndALinkToADirectoryIsFollowed) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  EXPECT_EQ(make_private_directories(dir.path / "file"), std::errc::not_a_directory);
  // A file in the middle of the path gives the same error as one at its end.
  EXPECT_EQ(make_private_directories(dir.path / "file" / "below"), std::errc::not_a_directory);

  fs::create_directory(dir.path / "real");
  fs::create_directory_symlink(dir.path / "real", dir.path / "link");
  ASSERT_FALSE(make_private_directories(dir.path / "link" / "inside"));
  EXPECT_TRUE(fs::is_directory(dir.path / "real" / "inside"));
}

TEST(PrivateDirsTest, OthersMayWriteOnlyWithTheirWriteBit) {
  TempDir dir;
  // Only the 0002 bit counts: 0770 is not writable by others, 0702 is, and the sticky bit in 01777
  // does not change the answer.
  const struct {
    mode_t mode;
    bool writable;
  } cases[] = {{0700, false}, {0770, false}, {0755, false}, {0777, true}, {01777, true}, {0702, true}};
  const fs::path probe = dir.path / "probe";
  fs::create_directory(probe);
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(probe.c_str(), c.mode), 0);
    const OthersMayWrite others = others_may_write(probe);
    EXPECT_FALSE(others.error);
    EXPECT_EQ(others.writable, c.writable) << std::oct << c.mode;
  }
  EXPECT_EQ(others_may_write(dir.path / "missing").error, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace strov
