// The lock a data directory's server holds, taken by the admin command
// before it reads or writes the directory's files.

#ifndef STROV_ADMIN_DIR_LOCK_H_
#define STROV_ADMIN_DIR_LOCK_H_

#include <string>

#include "files/data_dir_lock.h"

namespace strov {

struct AdminDirLock {
  DataDirLock lock;   // held when `error` is empty
  std::string error;  // why not, as the admin command says it
  bool missing = false;  // the directory does not exist
  bool held = false;     // a server (or another admin command) holds the lock
};

// Takes the lock of `data_dir` without waiting: while a server (or another
// admin command) holds it this fails at once. A missing directory is an
// error too; it is never created here.
AdminDirLock lock_for_admin(const std::string& data_dir);

}  // namespace strov

#endif  // STROV_ADMIN_DIR_LOCK_H_
