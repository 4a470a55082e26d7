// World files held open between GETs, one per user, so that a GET of an
// unchanged document costs a stat instead of an open, an fstat and a close.
//
// Nothing held is ever served stale: every call stats the path, and the held
// file is used only while the path still names it with the same identity.
// Being open keeps its inode from being reused, so the same device and inode
// is the same file, and reads of it see its bytes as they are now.
//
// A document the server replaces is let go as soon as its rename is done
// (forget), so its disk space is freed then. One replaced from outside is
// let go at that user's next call, when the stat shows another file; until
// then, and for a user who never calls again until the shard starts over,
// the old file stays open.

#ifndef STROV_WORLDS_OPEN_WORLD_FILES_H_
#define STROV_WORLDS_OPEN_WORLD_FILES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "files/open_file.h"
#include "text/text_table.h"
#include "worlds/world_version.h"

namespace strov {

// What OpenWorldFiles::open finds: the file (or the error), and its version
// when a read of this very file recorded one (remember_version).
struct HeldWorldFile {
  std::error_code error;
  std::shared_ptr<const OpenFile> file;
  std::optional<WorldTag> version;
};

struct HeldWorldHint {
  std::uint64_t size = 0;
  std::optional<WorldTag> version;
};

class OpenWorldFiles {
 public:
  // The most files held at once, and so the most descriptors this takes
  // beyond those of the requests in flight.
  static constexpr std::size_t default_capacity = 256;

  // At least one file is held; each shard starts over when it holds its
  // share of `capacity`.
  explicit OpenWorldFiles(std::size_t capacity = default_capacity);

  // From any thread: `user`'s file at `path`, the one held if the path still
  // names it unchanged, otherwise opened anew (as open_regular_file) and held
  // in its place. When the path names no regular file, the error (ENOENT,
  // EISDIR, EINVAL for a FIFO, which is never opened) and nothing is held
  // for the user.
  HeldWorldFile open(std::string_view user, const char* path);

  // A read of `file`, as open gave it for `user`, found it valid with
  // `version` and the file settled (see settled_before): later opens that
  // give the same file give the version too. Nothing when another file is
  // held for the user by now.
  void remember_version(std::string_view user, const OpenFile& file, const WorldTag& version);

  // The user's document was replaced: its old file is let go now.
  void forget(std::string_view user);

  // The size the file held for `user` had when it was opened, and its
  // version if recorded; none when no file is held. A hint only: the file
  // may have changed since.
  std::optional<HeldWorldHint> held_hint(std::string_view user) const;

  // Whether a file is held for `user`; how many are held in all.
  bool holds(std::string_view user) const;
  std::size_t size() const;

 private:
  struct Held {
    std::shared_ptr<const OpenFile> file;
    std::optional<WorldTag> version;
  };
  using Files = TextTable<Held>;

  // The users hashed to one lock, so loads of different users rarely wait
  // for each other.
  struct Shard {
    // Shared by lookups, so that GETs of one user on several threads do
    // not queue for each other; exclusive to change the files held.
    mutable std::shared_mutex mutex;
    Files files;
    // Counts forgets, so that a load that opened a file before a forget does
    // not hold it again after.
    std::uint64_t forgets = 0;
  };
  static constexpr std::size_t shard_count = 16;

  Shard& shard_for(std::string_view user);
  const Shard& shard_for(std::string_view user) const;
  void hold(Shard& shard, std::string_view user, std::uint64_t forgets_seen, std::shared_ptr<const OpenFile> file);
  void forget_all();

  const std::size_t shards_used_;  // fewer than shard_count for a small capacity
  const std::size_t capacity_per_shard_;
  std::array<Shard, shard_count> shards_;
};

}  // namespace strov

#endif  // STROV_WORLDS_OPEN_WORLD_FILES_H_
