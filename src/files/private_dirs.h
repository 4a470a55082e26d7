// Directories that only their owner may enter: the data directory and what
// the server makes inside it hold password hashes and every user's world.

#ifndef STROV_FILES_PRIVATE_DIRS_H_
#define STROV_FILES_PRIVATE_DIRS_H_

#include <filesystem>
#include <system_error>

namespace strov {

// Creates `dir` and every missing parent, each new one with mode 0700 (the
// umask can only narrow it). Directories already there are left as they
// are; a component that exists and is not a directory (nor a link to one) is
// the error ENOTDIR. An empty path is the working directory: nothing to do.
std::error_code make_private_directories(const std::filesystem::path& dir);

// Whether users other than the owner and the group may create, rename or
// remove entries in `dir` (the working directory when empty): its mode has
// the write bit for others. An error when it cannot be looked at.
struct OthersMayWrite {
  std::error_code error;
  bool writable = false;
};
OthersMayWrite others_may_write(const std::filesystem::path& dir);

}  // namespace strov

#endif  // STROV_FILES_PRIVATE_DIRS_H_
