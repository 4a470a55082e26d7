/*
 * Creates a directory path one level at a time and reports whether a directory's mode lets others
 * write, with failures returned as error codes taken from errno.
 */
#include "files/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace strov {
namespace {

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code make_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path made;
  for (const std::filesystem::path& component : dir) {
    // Grows by one component a turn, so each parent is there before mkdir is asked for its child.
    made /= component;
    // The root, "." and ".." always exist; a trailing separator gives an
    // empty component, which names nothing new.
    if (component.empty() || component == "." || component == ".." || component == made.root_path()) continue;
    if (::mkdir(made.c_str(), 0700) == 0) continue;
    // EEXIST is given for any kind of entry, so the stat below, which follows links, must confirm
    // a directory.
    if (errno != EEXIST) return last_os_error();
    struct stat existing;
    if (::stat(made.c_str(), &existing) != 0) return last_os_error();
    if (!S_ISDIR(existing.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

OthersMayWrite others_may_write(const std::filesystem::path& dir) {
  OthersMayWrite result;
  struct stat info;
  if (::stat(dir.empty() ? "." : dir.c_str(), &info) != 0) {
    result.error = last_os_error();
    return result;
  }
  result.writable = (info.st_mode & S_IWOTH) != 0;
  return result;
}

}  // namespace strov
