// Makes this process's file writes fail past a size, the way a full disk
// fails them, for tests of what a failed save leaves behind.

#ifndef STROV_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
#define STROV_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_

#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

namespace strov::test {

// While alive, a write that would make a file larger than `bytes` fails with
// EFBIG (SIGXFSZ is ignored so the process lives on).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit{bytes, previous_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
