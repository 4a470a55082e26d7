// Large world files already found to be valid UTF-8, known by identity, so
// that a document is read through for its check once, not on every GET, and
// the kernel can send it straight from the file.
//
// Anything that changes a file from outside changes its identity: a rename
// over the name gives a new inode, a write in place a new change time (and
// often size), so the next load checks it again. Change times have the file
// system's clock resolution; a file changed less than a second before its
// check began is not recorded, since a write right after the check could then
// leave the same change time behind.

#ifndef STROV_WORLDS_CHECKED_FILES_H_
#define STROV_WORLDS_CHECKED_FILES_H_

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "files/open_file.h"

namespace strov {

class CheckedFiles {
 public:
  // At most `capacity` files are remembered; past that the record starts over.
  explicit CheckedFiles(std::size_t capacity = 4096) : capacity_(capacity) {}

  // From any thread.
  bool contains(const FileIdentity& file) const;
  // `file` was found valid by a check that began at `check_began_ns` (wall
  // clock, nanoseconds since the epoch) and had the same identity when the
  // check ended.
  void add(const FileIdentity& file, std::int64_t check_began_ns);

 private:
  struct Hash {
    std::size_t operator()(const FileIdentity& file) const;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<FileIdentity, Hash> files_;
};

}  // namespace strov

#endif  // STROV_WORLDS_CHECKED_FILES_H_
