// World files already found to be valid UTF-8, known by identity with their
// version, so that a document is read through for its check and its version
// once, not on every GET: a large one the kernel then sends straight from
// the file, a small one is read without being hashed again.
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
#include <optional>
#include <unordered_map>

#include "files/open_file.h"
#include "worlds/world_version.h"

namespace strov {

// Whether what was read of `file` by a read that began at `read_began_ns`
// (wall clock, nanoseconds since the epoch) may be recorded for its
// identity: the file had not changed for a second by then.
bool settled_before(const FileIdentity& file, std::int64_t read_began_ns);

class CheckedFiles {
 public:
  // At most `capacity` files are remembered; past that the record starts over.
  explicit CheckedFiles(std::size_t capacity = 4096) : capacity_(capacity) {}

  // From any thread. The version of a file recorded as valid; none when
  // it is not recorded.
  std::optional<WorldTag> version_of(const FileIdentity& file) const;
  bool contains(const FileIdentity& file) const { return version_of(file).has_value(); }
  // `file` was found valid, with `version`, by a check that began at
  // `check_began_ns` and had the same identity when the check ended.
  // Recorded only when settled_before.
  void add(const FileIdentity& file, std::int64_t check_began_ns, const WorldTag& version);

 private:
  struct Hash {
    std::size_t operator()(const FileIdentity& file) const;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<FileIdentity, WorldTag, Hash> files_;
};

}  // namespace strov

#endif  // STROV_WORLDS_CHECKED_FILES_H_
