// The signals that ask the server to stop (SIGTERM, SIGINT), as the process
// sees them: which ones it reacts to, on which thread they arrive, and how it
// ends at once on a second one. The request thread handles the first itself
// (see server/stop_on_signals.h); this holds only what must be done with the
// plain system calls.

#ifndef STROV_OS_STOP_SIGNALS_H_
#define STROV_OS_STOP_SIGNALS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace strov {

// SIGTERM and SIGINT, but not one the process was started ignoring (nohup, a
// background job of a shell script): that one stays ignored.
std::vector<int> stop_signals_not_ignored();

// Blocks the stop signals on the calling thread, so that every thread it
// starts from now on inherits the block and a stop signal can only arrive
// on a thread that unblocks it: no worker's system call is interrupted.
void block_stop_signals();
// Lets the stop signals reach the calling thread again.
void unblock_stop_signals();

// A file to remove before the process ends by a signal: the listening
// socket's, when it is still the one this process made.
struct FileToRemove {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Ends the process now, as `signo` with its default action would: removes
// `file` first, then re-raises the signal, so the exit status says which
// signal it was (128 + signo in a shell; systemd counts SIGTERM and SIGINT
// as a clean stop). Nothing in flight is waited for: every reply that said
// 200 was already on disk.
[[noreturn]] void end_by_signal(int signo, const std::optional<FileToRemove>& file);

}  // namespace strov

#endif  // STROV_OS_STOP_SIGNALS_H_
