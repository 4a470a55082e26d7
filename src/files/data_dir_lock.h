// One process at a time per data directory: whoever works on the directory's
// files (the server for its whole run, or a tool that rewrites them) first
// takes an exclusive lock on its lock file. The kernel holds the lock for the
// open descriptor and drops it when the process ends however it ends, so a
// killed holder never leaves a stale lock behind.

#ifndef STROV_FILES_DATA_DIR_LOCK_H_
#define STROV_FILES_DATA_DIR_LOCK_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace strov {

// The lock file's name, at the top of the data directory. No world (those
// live in worlds/) and no accounts file (users.json...) can have it. The file
// is created when missing and never removed: removing it while it is held
// would let a second process lock a new file of the same name.
inline constexpr std::string_view data_dir_lock_file_name = "orvex-strov.lock";

// "<data_dir>/orvex-strov.lock" (the working directory's when `data_dir` is empty).
std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir);

enum class LockWait {
  fail_if_held,  // another holder: fail at once with std::errc::operation_would_block
  until_free,    // another holder: wait until it lets go
};

struct DataDirLocking;

// Creates the lock file when missing (readable and writable by its owner
// only, so no other user can keep the server from starting) and locks it.
// The directory itself must exist; it is never created here.
DataDirLocking lock_data_dir(const std::filesystem::path& data_dir, LockWait wait = LockWait::fail_if_held);

// An exclusive flock(2) on the data directory's lock file, held until the
// object is destroyed (or the process ends). The descriptor is close-on-exec,
// so a program the holder starts does not inherit the lock.
class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  friend DataDirLocking lock_data_dir(const std::filesystem::path& data_dir, LockWait wait);
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The outcome of lock_data_dir: `lock` is held exactly when `error` is clear.
struct DataDirLocking {
  DataDirLock lock;
  // The error of opening (creating) the lock file or of locking it;
  // std::errc::operation_would_block when another process holds the lock
  // and `wait` is LockWait::fail_if_held.
  std::error_code error;
};

}  // namespace strov

#endif  // STROV_FILES_DATA_DIR_LOCK_H_
