// Removing a file this process made once it is done with it, also when a
// termination signal ends the process: for the listening socket's file,
// which would otherwise stay behind as a stale socket.

#ifndef STROV_OS_FILE_CLEANUP_H_
#define STROV_OS_FILE_CLEANUP_H_

#include <sys/types.h>

#include <string>

namespace strov {

// Unlinks `path` when it still names the file `device`/`inode` (not a file
// another process has put there since); true when it did. Only
// async-signal-safe calls.
bool unlink_if_same_file(const char* path, dev_t device, ino_t inode);

// From now on SIGTERM, SIGINT and SIGHUP first unlink `path` as above, then
// end the process as they would have (default action, same exit status).
// The main thread calls it once, at start-up, for one file; a later call
// replaces the file. A path longer than PATH_MAX is not removed on a signal.
void unlink_on_termination_signals(const std::string& path, dev_t device, ino_t inode);

}  // namespace strov

#endif  // STROV_OS_FILE_CLEANUP_H_
