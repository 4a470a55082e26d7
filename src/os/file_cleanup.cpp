#include "os/file_cleanup.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strov {
namespace {

// What the signal handler removes. A handler can reach nothing else: written
// by the main thread before the handlers are installed, read only by them.
struct SignalCleanup {
  char path[PATH_MAX] = {};
  dev_t device = 0;
  ino_t inode = 0;
};
SignalCleanup signal_cleanup;

constexpr int termination_signals[] = {SIGTERM, SIGINT, SIGHUP};

void on_termination_signal(int signo) {
  const int saved_errno = errno;
  if (signal_cleanup.path[0] != '\0') {
    unlink_if_same_file(signal_cleanup.path, signal_cleanup.device, signal_cleanup.inode);
  }
  // SA_RESETHAND has put the default action back: the signal, pending until
  // this handler returns, then ends the process as it would have.
  ::raise(signo);
  errno = saved_errno;
}

}  // namespace

bool unlink_if_same_file(const char* path, dev_t device, ino_t inode) {
  struct stat status {};
  if (::lstat(path, &status) != 0) return false;
  if (status.st_dev != device || status.st_ino != inode) return false;
  return ::unlink(path) == 0;
}

void unlink_on_termination_signals(const std::string& path, dev_t device, ino_t inode) {
  if (path.size() >= sizeof signal_cleanup.path) return;
  // Block the signals while the record changes, so no handler reads half of it.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : termination_signals) sigaddset(&signals, signo);
  sigset_t previous_mask;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_mask);
  std::memcpy(signal_cleanup.path, path.c_str(), path.size() + 1);
  signal_cleanup.device = device;
  signal_cleanup.inode = inode;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  action.sa_flags = SA_RESETHAND;
  action.sa_mask = signals;
  for (int signo : termination_signals) {
    struct sigaction current {};
    ::sigaction(signo, nullptr, &current);
    // A signal the process was started ignoring (nohup) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    ::sigaction(signo, &action, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

}  // namespace strov
