// Typing a password at a terminal without it showing on the screen.

#ifndef STROV_ADMIN_QUIET_TERMINAL_H_
#define STROV_ADMIN_QUIET_TERMINAL_H_

#include <termios.h>

namespace strov {

// While it lives, the terminal on `fd` (when `fd` is one) does not echo what
// is typed; destroying it puts the terminal's settings back. On anything
// that is not a terminal (a pipe, a file) it does nothing.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd);
  ~QuietTerminal();
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  bool is_terminal() const { return quieted_; }

 private:
  int fd_;
  bool quieted_ = false;
  termios saved_{};
};

}  // namespace strov

#endif  // STROV_ADMIN_QUIET_TERMINAL_H_
