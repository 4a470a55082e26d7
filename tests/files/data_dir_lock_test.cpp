/*
 * Checks that a data directory has one lock holder at a time, and how the lock file is created.
 * lock_data_dir returns an error and a lock together, and the lock is held only when the call
 * succeeded. Holding follows the DataDirLock object through moves, while the file itself remains
 * after release.
 */
#include "files/data_dir_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <utility>

#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(DataDirLockTest, OneHolderAtATime) {
  TempDir dir;
  DataDirLocking first = lock_data_dir(dir.path);
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(data_dir_lock_path(dir.path), dir.path / "orvex-strov.lock");
  EXPECT_TRUE(fs::is_regular_file(dir.path / "orvex-strov.lock"));

  // flock locks belong to the open file, so a second open in the same
  // process is refused like another process would be.
  DataDirLocking second = lock_data_dir(dir.path);
  EXPECT_EQ(second.error, std::errc::operation_would_block);
  EXPECT_FALSE(second.lock.held());

  DataDirLock moved = std::move(first.lock);
  EXPECT_FALSE(first.lock.held());
  EXPECT_EQ(lock_data_dir(dir.path).error, std::errc::operation_would_block) << "a moved lock is still held";
  // Assigning an empty lock over the held one releases it. This must come before the until_free
  // call below, which would otherwise wait on a lock this same thread holds.
  moved = DataDirLock();  // released
  DataDirLocking third = lock_data_dir(dir.path, LockWait::until_free);
  EXPECT_FALSE(third.error);
  EXPECT_TRUE(third.lock.held());
  EXPECT_TRUE(fs::exists(dir.path / "orvex-strov.lock")) << "the file stays when the lock goes";
}

TEST(DataDirLockTest, LockFileIsOwnerOnlyAndTheDirectoryIsNotCreated) {
  TempDir dir;
  // With umask 0 nothing is masked off, so 0600 must come from the mode the lock file is created
  // with.
  const mode_t old_mask = ::umask(0);
  DataDirLocking locking = lock_data_dir(dir.path);
  ::umask(old_mask);
  ASSERT_FALSE(locking.error);
  struct stat info;
  ASSERT_EQ(::stat((dir.path / "orvex-strov.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(lock_data_dir(dir.path / "missing").error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir.path / "missing"));
}

TEST(DataDirLockTest, LinkUnderTheNameIsNotFollowed) {
  TempDir dir;
  // The link dangles on purpose: following it while creating the lock file would make "elsewhere"
  // appear.
  fs::create_symlink(dir.path / "elsewhere", dir.path / "orvex-strov.lock");
  EXPECT_EQ(lock_data_dir(dir.path).error, std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}

}  // namespace
}  // namespace strov
