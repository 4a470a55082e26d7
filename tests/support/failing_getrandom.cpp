// Preloaded into the server by tests to make the kernel's random source fail:
// the first FAILING_GETRANDOM_AFTER calls (default 0) succeed, every later one
// fails with EIO.

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  static std::atomic<long> calls{0};
  const char* after = std::getenv("FAILING_GETRANDOM_AFTER");
  const long allowed = after != nullptr ? std::strtol(after, nullptr, 10) : 0;
  if (calls.fetch_add(1) < allowed) return syscall(SYS_getrandom, buffer, length, flags);
  errno = EIO;
  return -1;
}
