#include "files/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace strov {

std::filesystem::path data_dir_lock_path(const std::filesystem::path& data_dir) {
  return data_dir.empty() ? std::filesystem::path(data_dir_lock_file_name) : data_dir / data_dir_lock_file_name;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file drops the lock
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLocking lock_data_dir(const std::filesystem::path& data_dir, LockWait wait) {
  DataDirLocking result;
  const std::filesystem::path path = data_dir_lock_path(data_dir);
  int fd;
  do {
    // O_NOFOLLOW: a link planted under the name cannot make us create or lock another file.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = std::error_code(errno, std::generic_category());
    return result;
  }
  const int operation = wait == LockWait::fail_if_held ? LOCK_EX | LOCK_NB : LOCK_EX;
  int locked;
  do {
    locked = ::flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // EWOULDBLOCK is EAGAIN on Linux; report it as the one named in the header.
    const int error = errno == EAGAIN || errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    ::close(fd);
    result.error = std::error_code(error, std::generic_category());
    return result;
  }
  result.lock = DataDirLock(fd);
  return result;
}

}  // namespace strov
