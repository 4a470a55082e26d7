#include "admin/quiet_terminal.h"

#include <unistd.h>

namespace strov {
namespace {

// What the signal handler puts back. A handler can reach nothing but
// static data, so this is the one place of its kind: written by the
// QuietTerminal that lives, before its handlers go in and after they are out.
int restore_fd = -1;
termios restore_settings{};

extern "C" void restore_terminal_and_end(int signal_number) {
  ::tcsetattr(restore_fd, TCSANOW, &restore_settings);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  // Blocked while this runs: delivered, with the default action, on return.
  ::raise(signal_number);
}

}  // namespace

QuietTerminal::QuietTerminal(int fd) : fd_(fd) {
  if (::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) return;
  restore_fd = fd_;
  restore_settings = saved_;
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (::sigaction(ending_signals[i], nullptr, &previous_[i]) != 0) continue;
    if (previous_[i].sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup
    struct sigaction ours {};
    ours.sa_handler = restore_terminal_and_end;
    ::sigemptyset(&ours.sa_mask);
    for (int other : ending_signals) ::sigaddset(&ours.sa_mask, other);  // one restore at a time
    caught_[i] = ::sigaction(ending_signals[i], &ours, nullptr) == 0;
  }
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter that ends the password still moves to a new line
  quieted_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
}

QuietTerminal::~QuietTerminal() {
  if (quieted_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (caught_[i]) ::sigaction(ending_signals[i], &previous_[i], nullptr);
  }
  restore_fd = -1;
}

}  // namespace strov
