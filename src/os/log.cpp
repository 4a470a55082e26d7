/*
 * Builds each log line whole in memory before handing it to write(2), and turns errno values and
 * error codes into text through one shared formatter.
 */
#include "os/log.h"

#include <unistd.h>

#include <cerrno>

namespace strov {

void write_stderr_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    // A short write leaves the tail for the next turn: 4 of 10 bytes taken, 6 remain.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::generic_category()));
}

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace strov
