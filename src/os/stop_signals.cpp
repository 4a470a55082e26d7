/*
 * Derives both the blocking mask and the list of signals to handle from one array. Ending by a
 * signal restores the default action, unblocks the signal and raises it, in that order.
 */
#include "os/stop_signals.h"

#include <signal.h>

#include <cstdlib>

#include "os/file_cleanup.h"

namespace strov {
namespace {

constexpr int stop_signals[] = {SIGTERM, SIGINT};

sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : stop_signals) sigaddset(&signals, signo);
  return signals;
}

}  // namespace

std::vector<int> stop_signals_not_ignored() {
  std::vector<int> caught;
  for (int signo : stop_signals) {
    struct sigaction current {};
    // A null new action only queries; if the query fails, the signal is still listed.
    if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    caught.push_back(signo);
  }
  return caught;
}

void block_stop_signals() {
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void unblock_stop_signals() {
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void end_by_signal(int signo, const std::optional<FileToRemove>& file) {
  if (file) unlink_if_same_file(file->path.c_str(), file->device, file->inode);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signo, &default_action, nullptr);
  // Raised while blocked, the signal would stay pending and _Exit would end the process with an
  // ordinary exit status, 143 for SIGTERM.
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signo);
  std::_Exit(128 + signo);  // not reached: the default action of a stop signal ends the process
}

}  // namespace strov
