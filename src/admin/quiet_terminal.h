// Typing a password at a terminal without it showing on the screen.

#ifndef STROV_ADMIN_QUIET_TERMINAL_H_
#define STROV_ADMIN_QUIET_TERMINAL_H_

#include <signal.h>
#include <termios.h>

#include <array>

namespace strov {

// While it lives, the terminal on `fd` (when `fd` is one) does not echo what
// is typed; destroying it puts the terminal's settings back. On anything
// that is not a terminal (a pipe, a file) it does nothing.
//
// A signal that ends the process meanwhile (SIGINT from Ctrl-C, SIGTERM,
// SIGHUP, SIGQUIT) puts the settings back too, then ends the process as the
// signal would have; a signal the process ignores stays ignored. The
// process's handlers for those signals are its own again afterwards. One
// may live at a time, on the main thread.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd);
  ~QuietTerminal();
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  bool is_terminal() const { return quieted_; }

  static constexpr std::array<int, 4> ending_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

 private:
  int fd_;
  bool quieted_ = false;
  termios saved_{};
  // The handlers before ours, for the ending signals in order; caught_[i]
  // when ours is in for ending_signals[i].
  std::array<struct sigaction, ending_signals.size()> previous_{};
  std::array<bool, ending_signals.size()> caught_{};
};

}  // namespace strov

#endif  // STROV_ADMIN_QUIET_TERMINAL_H_
