#include "files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace strov {
namespace {

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Writes and syncs the temporary file; closes it in every case.
std::error_code write_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                std::string_view bytes, NewFileAccess access) {
  // A leftover from a crash (or anything else under that name) goes first;
  // O_EXCL then guarantees the bytes land in a fresh file of our own and
  // never through a link.
  ::unlink(temporary.c_str());
  // The umask can only narrow this, so an owner-only file is never readable by others, not even for a moment.
  const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0666;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_os_error();

  std::error_code error;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd, existing.st_mode & 07777) != 0) error = last_os_error();
  }
  if (!error) error = write_all(fd, bytes);
  if (!error && ::fsync(fd) != 0) error = last_os_error();
  // close can report a delayed write error (NFS, some quota setups).
  if (::close(fd) != 0 && !error) error = last_os_error();
  return error;
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  std::error_code error;
  if (::fsync(fd) != 0) error = last_os_error();
  ::close(fd);
  return error;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        NewFileAccess access) {
  const std::filesystem::path temporary = temporary_path_for(target);
  std::error_code error = write_temporary(temporary, target, bytes, access);
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = last_os_error();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Without this the rename itself may not survive a crash.
  return sync_directory(target.parent_path());
}

}  // namespace strov
