// Preloaded into the server by tests to hold its durable writes open: every
// fsync first sleeps SLOW_SYNC_MS milliseconds (default 0), and every rename
// is appended as a line "<from> <to>" to the file SLOW_SYNC_RENAME_LOG names,
// when it is set, so a test can count the replacements of a file.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>

extern "C" int fsync(int fd) {
  if (const char* ms = std::getenv("SLOW_SYNC_MS")) {
    const long delay = std::strtol(ms, nullptr, 10);
    timespec pause{delay / 1000, (delay % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  const int result = static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  if (const char* log = std::getenv("SLOW_SYNC_RENAME_LOG"); log != nullptr && result == 0) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // One write per line, so lines from different threads never interleave.
      char line[4096];
      const int length = std::snprintf(line, sizeof line, "%s %s\n", from, to);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(length));
      }
      ::close(fd);
    }
  }
  return result;
}
