#include "admin/quiet_terminal.h"

#include <unistd.h>

namespace strov {

QuietTerminal::QuietTerminal(int fd) : fd_(fd) {
  if (::isatty(fd_) == 0 || ::tcgetattr(fd_, &saved_) != 0) return;
  termios quiet = saved_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter that ends the password still moves to a new line
  quieted_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
}

QuietTerminal::~QuietTerminal() {
  if (quieted_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

}  // namespace strov
