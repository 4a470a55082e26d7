/*
 * Turns one lock attempt that doesn't wait into a held lock or a message, with flags that let a
 * caller tell a missing directory from a lock held elsewhere.
 */
#include "admin/dir_lock.h"

#include "os/log.h"

namespace strov {

AdminDirLock lock_for_admin(const std::string& data_dir) {
  DataDirLocking locking = lock_data_dir(data_dir, LockWait::fail_if_held);
  if (!locking.error) return {std::move(locking.lock), {}, false, false};
  if (locking.error == std::errc::operation_would_block) {
    return {{},
            "the data directory is in use by a running server (" + data_dir_lock_path(data_dir).string() +
                " is locked); stop it first",
            false, true};
  }
  if (locking.error == std::errc::no_such_file_or_directory) {
    // An empty `data_dir` is shown as ".", so the message still names a place.
    return {{}, "no data directory at " + (data_dir.empty() ? std::string(".") : data_dir), true, false};
  }
  return {{}, "can't lock " + data_dir_lock_path(data_dir).string() + ": " + os_error_text(locking.error), false,
          false};
}

}  // namespace strov
