#include "files/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace strov {
namespace {

std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size),
                      nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

// What open_regular_file and stat_regular_file report for what they found.
std::error_code regular_file_identity(const struct stat& info, FileIdentity& out) {
  if (!S_ISREG(info.st_mode)) return errno_code(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  out = identity_of(info);
  return {};
}

}  // namespace

OpenFile::~OpenFile() { ::close(fd_); }

std::error_code OpenFile::current_identity(FileIdentity& out) const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) return errno_code(errno);
  out = identity_of(info);
  return {};
}

OpenedFile open_regular_file(const char* path) {
  OpenedFile result;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the caller
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = errno_code(errno);
    return result;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    result.error = errno_code(errno);
    ::close(fd);
    return result;
  }
  FileIdentity identity;
  if ((result.error = regular_file_identity(info, identity))) {
    ::close(fd);
    return result;
  }
  result.file = std::make_shared<const OpenFile>(fd, identity);
  return result;
}

std::error_code stat_regular_file(const char* path, FileIdentity& out) {
  struct stat info;
  if (::stat(path, &info) != 0) return errno_code(errno);
  return regular_file_identity(info, out);
}

std::error_code read_open_file(const OpenFile& file, std::string& bytes) {
  // Linux moves at most 2 GiB less a page per call, so a read short of a
  // larger request would not be the end.
  constexpr std::size_t most_per_read = std::size_t{1} << 30;
  // The size is a hint only: the file may change while it is read.
  bytes.resize(static_cast<std::size_t>(file.size()) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const std::size_t asked = std::min(bytes.size() - filled, most_per_read);
    const ssize_t got = ::pread(file.fd(), bytes.data() + filled, asked, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      bytes.clear();
      return errno_code(errno);
    }
    filled += static_cast<std::size_t>(got);
    // A read of a regular file short of what was asked ends at its end, so
    // no second read is needed to find it. Only a file that grew past its
    // size since it was opened fills the buffer and is read on.
    if (static_cast<std::size_t>(got) < asked) break;
  }
  bytes.resize(filled);
  return {};
}

}  // namespace strov
