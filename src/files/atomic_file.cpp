#include "files/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace strov {
namespace {

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

// How many times an fsync interrupted by a signal starts over on a fresh
// descriptor before the interruption counts as the failure.
constexpr int interrupted_sync_attempts = 4;

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// On Linux close releases the descriptor even when it reports an error, EINTR
// included, so it is never called twice: the number may already belong to a
// descriptor another thread just opened. EINTR alone is no error: nothing was
// lost (the file was synced before, and close only reports errors of writes
// that were still pending).
std::error_code close_once(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // No file system answers a write of a regular file with 0 bytes written
    // and no error; were one to, trying again would never end.
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Gives the new file at `fd` the group and the narrowed mode of the file it
// replaces (see replacement_mode).
std::error_code keep_access(int fd, const struct stat& existing) {
  struct stat created;
  if (::fstat(fd, &created) != 0) return last_os_error();
  // The new file takes the process's group (or the directory's); only a
  // member of the old group, or root, may hand it back.
  const bool group_kept = created.st_gid == existing.st_gid || ::fchown(fd, -1, existing.st_gid) == 0;
  if (::fchmod(fd, replacement_mode(existing.st_mode, group_kept)) != 0) return last_os_error();
  return {};
}

enum class SyncOutcome { synced, interrupted, failed };

// One fsync of `fd`, never repeated on it.
SyncOutcome sync_once(int fd, std::error_code& error) {
  if (::fsync(fd) == 0) return SyncOutcome::synced;
  error = last_os_error();
  return errno == EINTR ? SyncOutcome::interrupted : SyncOutcome::failed;
}

// Writes and syncs the temporary file once; closes it in every case.
SyncOutcome write_temporary_once(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                 std::string_view bytes, NewFileAccess access, std::error_code& error) {
  // A leftover from a crash or an earlier attempt (or anything else under
  // that name) goes first; O_EXCL then guarantees the bytes land in a fresh
  // file of our own and never through a link.
  ::unlink(temporary.c_str());
  // The umask can only narrow this, so an owner-only file is never readable by others, not even for a moment.
  const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0666;
  int fd = open_retrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = last_os_error();
    return SyncOutcome::failed;
  }

  SyncOutcome outcome = SyncOutcome::failed;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) error = keep_access(fd, existing);
  if (!error) error = write_all(fd, bytes);
  if (!error) outcome = sync_once(fd, error);
  // close can report a delayed write error (NFS, some quota setups).
  if (std::error_code closed = close_once(fd); closed && outcome == SyncOutcome::synced) {
    error = closed;
    outcome = SyncOutcome::failed;
  }
  return outcome;
}

// Writes and syncs the temporary file; an interrupted sync starts the file over.
std::error_code write_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                std::string_view bytes, NewFileAccess access) {
  std::error_code error;
  for (int attempt = 0; attempt < interrupted_sync_attempts; ++attempt) {
    error.clear();
    if (write_temporary_once(temporary, target, bytes, access, error) != SyncOutcome::interrupted) break;
  }
  return error;
}

}  // namespace

mode_t replacement_mode(mode_t old_mode, bool group_kept) { return old_mode & (group_kept ? 0770 : 0700); }

std::error_code sync_directory(const std::filesystem::path& dir) {
  std::error_code error;
  for (int attempt = 0; attempt < interrupted_sync_attempts; ++attempt) {
    error.clear();
    int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_os_error();
    const SyncOutcome outcome = sync_once(fd, error);
    ::close(fd);  // a directory has no pending writes for close to report
    if (outcome != SyncOutcome::interrupted) break;
  }
  return error;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

FileReplacement replace_file_reporting(const std::filesystem::path& target, std::string_view bytes,
                                       NewFileAccess access) {
  FileReplacement result;
  const std::filesystem::path temporary = temporary_path_for(target);
  result.error = write_temporary(temporary, target, bytes, access);
  if (!result.error) {
    int renamed;
    do {
      renamed = ::rename(temporary.c_str(), target.c_str());
    } while (renamed != 0 && errno == EINTR);
    if (renamed != 0) result.error = last_os_error();
  }
  if (result.error) {
    ::unlink(temporary.c_str());
    return result;
  }
  result.replaced = true;
  // Without this the rename itself may not survive a crash. When it fails
  // there is nothing to undo: the target holds the new bytes whole, which is
  // what every reader sees from now on; putting the old bytes back would take
  // another write and rename, whose directory sync could fail the same way.
  result.error = sync_directory(target.parent_path());
  return result;
}

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        NewFileAccess access) {
  return replace_file_reporting(target, bytes, access).error;
}

FileRemoval remove_file_durably(const std::filesystem::path& target) {
  FileRemoval result;
  int removed;
  do {
    removed = ::unlink(target.c_str());
  } while (removed != 0 && errno == EINTR);
  if (removed == 0) {
    result.existed = true;
  } else if (errno != ENOENT) {
    result.error = last_os_error();
    return result;
  }
  result.error = sync_directory(target.parent_path());
  // A directory that is not there holds no file whose removal could be lost.
  if (!result.existed && result.error == std::errc::no_such_file_or_directory) result.error.clear();
  return result;
}

FileSetAside set_file_aside(const std::filesystem::path& target, const std::filesystem::path& aside) {
  FileSetAside result;
  // A clock set back, or two files set aside in one second, must never cost
  // the earlier one.
  constexpr int names_tried = 100;
  for (int attempt = 0; attempt < names_tried && result.moved_to.empty(); ++attempt) {
    std::filesystem::path candidate = aside;
    if (attempt > 0) {
      candidate += "-";
      candidate += std::to_string(attempt);
    }
    int moved;
    do {
      moved = ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    } while (moved != 0 && errno == EINTR);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace: a name found unused is
      // taken, which only another process in the same directory could race.
      struct stat taken;
      if (::lstat(candidate.c_str(), &taken) == 0) {
        errno = EEXIST;
      } else {
        do {
          moved = ::rename(target.c_str(), candidate.c_str());
        } while (moved != 0 && errno == EINTR);
      }
    }
    if (moved == 0) {
      result.moved_to = std::move(candidate);
    } else if (errno != EEXIST) {
      result.error = last_os_error();
      return result;
    }
  }
  if (result.moved_to.empty()) {
    result.error = std::make_error_code(std::errc::file_exists);
    return result;
  }
  result.error = sync_directory(target.parent_path());
  return result;
}

}  // namespace strov
