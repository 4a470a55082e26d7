// Preloaded into the server by tests to move its wall clock ahead: every
// clock_gettime of CLOCK_REALTIME or CLOCK_REALTIME_COARSE reads the whole
// seconds held in the file SHIFTED_CLOCK_FILE (with raw system calls, at
// each call; a missing, empty or unreadable file is 0) and adds them. Other
// clocks, and the calls themselves, go straight to the kernel.

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

long shift_seconds() {
  static const char* const file = std::getenv("SHIFTED_CLOCK_FILE");
  if (file == nullptr) return 0;
  const long fd = syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const long got = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  return got > 0 ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time) {
  const long rc = syscall(SYS_clock_gettime, clock, time);
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) time->tv_sec += shift_seconds();
  return static_cast<int>(rc);
}
