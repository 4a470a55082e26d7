// Preloaded into the server by tests to make one system call of a save fail
// on cue. It counts the calls that touch the data directory (STROV_DATA, as
// the server is given it: a path equal to it or below it) once a test has
// armed it, and makes the N-th of them misbehave:
//
//   open, open64, openat, openat64   path under the data directory
//   write, fsync, fdatasync, close   a descriptor opened on such a path
//   rename, renameat, renameat2      either path under the data directory
//
// Control, through two files outside the data directory:
//
//   FAULTY_IO_CONTROL  read (with raw system calls) at every counted call:
//                      "<generation> <N> <kind>". A new generation starts
//                      the count again from 1; N = 0 counts and traces but
//                      injects nothing; a missing or empty file disarms.
//                      Kinds: EIO, ENOSPC, EDQUOT (the call fails with that
//                      error and does nothing, except close, which releases
//                      the descriptor as Linux's does), EINTR (once: the
//                      call fails with EINTR having done nothing, close
//                      again excepted), short (a write writes half its
//                      bytes, at least one, and says so; other calls are
//                      left alone).
//   FAULTY_IO_TRACE    every counted call is appended as one line
//                      "<generation> <seq> <outcome> <call> <path>[ <to>]",
//                      outcome "ok" or the kind injected; a descriptor's
//                      call names the path it was opened with.
//
// A request the test sends after arming makes the same calls in the same
// order each time, so a trace of it without a fault lists the N to try.
// Calls that touch nothing under the data directory are passed on untouched
// (to the sanitizers' interceptors when there are any, then to the C library).

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTrackedFds = 65536;
constexpr int kPathSlots = 256;
constexpr std::size_t kPathBytes = 1024;

std::atomic<bool> tracked[kTrackedFds];

// The path each tracked descriptor was opened with, for the trace.
struct PathSlot {
  int fd;
  char path[kPathBytes];
};
PathSlot path_slots[kPathSlots];
int path_slots_used = 0;

pthread_mutex_t state_mutex = PTHREAD_MUTEX_INITIALIZER;
long current_generation = -1;
long calls_counted = 0;

// The next definition of a call after this library's own: a sanitizer's
// interceptor when there is one, otherwise the C library's.
#define REAL(name)                                                                      \
  ([] {                                                                                 \
    static const auto real = reinterpret_cast<decltype(&name)>(::dlsym(RTLD_NEXT, #name)); \
    return real;                                                                        \
  }())

const char* data_dir() {
  static const char* dir = [] {
    const char* value = std::getenv("STROV_DATA");
    return value != nullptr && value[0] != '\0' ? value : nullptr;
  }();
  return dir;
}

bool under_data_dir(const char* path) {
  const char* dir = data_dir();
  if (dir == nullptr || path == nullptr) return false;
  std::size_t length = std::strlen(dir);
  while (length > 1 && dir[length - 1] == '/') --length;
  if (std::strncmp(path, dir, length) != 0) return false;
  return path[length] == '\0' || path[length] == '/';
}

bool is_tracked(int fd) { return fd >= 0 && fd < kTrackedFds && tracked[fd].load(); }

void track(int fd, const char* path) {
  if (fd < 0 || fd >= kTrackedFds) return;
  pthread_mutex_lock(&state_mutex);
  for (int i = 0; i < path_slots_used; ++i) {
    if (path_slots[i].fd == fd || path_slots[i].fd < 0) {
      path_slots[i].fd = fd;
      std::snprintf(path_slots[i].path, kPathBytes, "%s", path);
      tracked[fd].store(true);
      pthread_mutex_unlock(&state_mutex);
      return;
    }
  }
  if (path_slots_used < kPathSlots) {
    path_slots[path_slots_used].fd = fd;
    std::snprintf(path_slots[path_slots_used].path, kPathBytes, "%s", path);
    ++path_slots_used;
  }
  tracked[fd].store(true);
  pthread_mutex_unlock(&state_mutex);
}

// Before the descriptor is released: its number may be reused at once.
void untrack(int fd) {
  if (fd < 0 || fd >= kTrackedFds) return;
  pthread_mutex_lock(&state_mutex);
  tracked[fd].store(false);
  for (int i = 0; i < path_slots_used; ++i) {
    if (path_slots[i].fd == fd) path_slots[i].fd = -1;
  }
  pthread_mutex_unlock(&state_mutex);
}

// Caller holds state_mutex.
const char* path_of_locked(int fd) {
  for (int i = 0; i < path_slots_used; ++i) {
    if (path_slots[i].fd == fd) return path_slots[i].path;
  }
  return "?";
}

enum class Fault { none, error, interrupt, short_write };

struct Decision {
  Fault fault = Fault::none;
  int error = 0;
};

// Raw system calls only: nothing here may come back into this file.
bool read_control(long& generation, long& n, char (&kind)[16]) {
  const char* path = std::getenv("FAULTY_IO_CONTROL");
  if (path == nullptr) return false;
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return false;
  char text[128];
  const long length = ::syscall(SYS_read, fd, text, sizeof text - 1);
  ::syscall(SYS_close, fd);
  if (length <= 0) return false;
  text[length] = '\0';
  return std::sscanf(text, "%ld %ld %15s", &generation, &n, kind) == 3;
}

void append_trace(const char* line, std::size_t length) {
  const char* path = std::getenv("FAULTY_IO_TRACE");
  if (path == nullptr) return;
  const int fd =
      static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd < 0) return;
  ::syscall(SYS_write, fd, line, length);
  ::syscall(SYS_close, fd);
}

// Counts one call and says what it is to do. `fd` names the path for calls on
// a descriptor (-1 otherwise).
Decision decide(const char* call, bool is_write, int fd, const char* path, const char* to = nullptr) {
  Decision decision;
  long generation = 0;
  long n = 0;
  char kind[16] = {};
  if (!read_control(generation, n, kind)) return decision;

  pthread_mutex_lock(&state_mutex);
  if (generation != current_generation) {
    current_generation = generation;
    calls_counted = 0;
  }
  const long seq = ++calls_counted;
  if (seq == n) {
    if (std::strcmp(kind, "EIO") == 0) {
      decision = {Fault::error, EIO};
    } else if (std::strcmp(kind, "ENOSPC") == 0) {
      decision = {Fault::error, ENOSPC};
    } else if (std::strcmp(kind, "EDQUOT") == 0) {
      decision = {Fault::error, EDQUOT};
    } else if (std::strcmp(kind, "EINTR") == 0) {
      decision = {Fault::interrupt, EINTR};
    } else if (std::strcmp(kind, "short") == 0 && is_write) {
      decision = {Fault::short_write, 0};
    }
  }
  if (fd >= 0) path = path_of_locked(fd);
  char line[3 * kPathBytes];
  const int length = std::snprintf(line, sizeof line, "%ld %ld %s %s %s%s%s\n", generation, seq,
                                   decision.fault == Fault::none ? "ok" : kind, call, path, to ? " " : "",
                                   to ? to : "");
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
    append_trace(line, static_cast<std::size_t>(length));
  }
  pthread_mutex_unlock(&state_mutex);
  return decision;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Reads the optional mode argument of an open-like call into `mode`. A
// macro, since only the variadic function itself may start its va_list.
#define READ_MODE_ARGUMENT(flags, mode)                         \
  do {                                                          \
    if (takes_mode(flags)) {                                    \
      va_list arguments;                                        \
      va_start(arguments, flags);                               \
      (mode) = static_cast<mode_t>(va_arg(arguments, int));     \
      va_end(arguments);                                        \
    }                                                           \
  } while (false)

template <typename Open>
int counted_open(const char* call, Open real_open, const char* path, int flags, mode_t mode) {
  if (!under_data_dir(path)) return real_open(path, flags, mode);
  const Decision decision = decide(call, false, -1, path);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  const int fd = real_open(path, flags, mode);
  if (fd >= 0) track(fd, path);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE_ARGUMENT(flags, mode);
  return counted_open("open", [](const char* p, int f, mode_t m) { return REAL(open)(p, f, m); }, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE_ARGUMENT(flags, mode);
  return counted_open("open", [](const char* p, int f, mode_t m) { return REAL(open64)(p, f, m); }, path, flags,
                      mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE_ARGUMENT(flags, mode);
  if (dir_fd != AT_FDCWD && path[0] != '/') return REAL(openat)(dir_fd, path, flags, mode);
  return counted_open("open", [](const char* p, int f, mode_t m) { return REAL(openat)(AT_FDCWD, p, f, m); }, path,
                      flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
  mode_t mode = 0;
  READ_MODE_ARGUMENT(flags, mode);
  if (dir_fd != AT_FDCWD && path[0] != '/') return REAL(openat64)(dir_fd, path, flags, mode);
  return counted_open("open", [](const char* p, int f, mode_t m) { return REAL(openat64)(AT_FDCWD, p, f, m); },
                      path, flags, mode);
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (!is_tracked(fd)) return REAL(write)(fd, bytes, count);
  const Decision decision = decide("write", true, fd, nullptr);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  if (decision.fault == Fault::short_write && count > 1) count /= 2;
  return REAL(write)(fd, bytes, count);
}

int fsync(int fd) {
  if (!is_tracked(fd)) return REAL(fsync)(fd);
  const Decision decision = decide("fsync", false, fd, nullptr);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (!is_tracked(fd)) return REAL(fdatasync)(fd);
  const Decision decision = decide("fdatasync", false, fd, nullptr);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return REAL(fdatasync)(fd);
}

int close(int fd) {
  if (!is_tracked(fd)) return REAL(close)(fd);
  const Decision decision = decide("close", false, fd, nullptr);
  untrack(fd);
  const int result = REAL(close)(fd);
  // Linux releases the descriptor whatever close reports, so a failing close
  // closes it too.
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return result;
}

int rename(const char* from, const char* to) {
  if (!under_data_dir(from) && !under_data_dir(to)) return REAL(rename)(from, to);
  const Decision decision = decide("rename", false, -1, from, to);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return REAL(rename)(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (from_dir != AT_FDCWD || to_dir != AT_FDCWD || (!under_data_dir(from) && !under_data_dir(to))) {
    return REAL(renameat)(from_dir, from, to_dir, to);
  }
  const Decision decision = decide("rename", false, -1, from, to);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return REAL(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (from_dir != AT_FDCWD || to_dir != AT_FDCWD || (!under_data_dir(from) && !under_data_dir(to))) {
    return REAL(renameat2)(from_dir, from, to_dir, to, flags);
  }
  const Decision decision = decide("rename", false, -1, from, to);
  if (decision.fault == Fault::error || decision.fault == Fault::interrupt) return fail_with(decision.error);
  return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
