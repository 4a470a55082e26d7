/*
 * A mutex-guarded map from file identity to version, filled by add after a check and read by
 * version_of; entries of changed files linger unmatched until the map is cleared.
 */
#include "worlds/checked_files.h"

#include <functional>

namespace strov {
namespace {

constexpr std::int64_t settled_ns = 1'000'000'000;

}  // namespace

std::size_t CheckedFiles::Hash::operator()(const FileIdentity& file) const {
  std::size_t hash = std::hash<std::uint64_t>{}(file.inode);
  for (std::uint64_t part : {static_cast<std::uint64_t>(file.device), file.size,
                             static_cast<std::uint64_t>(file.modified_ns), static_cast<std::uint64_t>(file.changed_ns)}) {
    hash ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

bool settled_before(const FileIdentity& file, std::int64_t read_began_ns) {
  // A read begun at 5.0 s accepts a change at 4.0 s but not at 4.1 s, nor one made during the
  // read.
  return file.changed_ns <= read_began_ns - settled_ns;
}

std::optional<WorldTag> CheckedFiles::version_of(const FileIdentity& file) const {
  std::lock_guard lock(mutex_);
  auto found = files_.find(file);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void CheckedFiles::add(const FileIdentity& file, std::int64_t check_began_ns, const WorldTag& version) {
  if (!settled_before(file, check_began_ns)) return;
  std::lock_guard lock(mutex_);
  // Clearing everything needs no record of age; the cost is checking those files again.
  if (files_.size() >= capacity_) files_.clear();
  files_.insert_or_assign(file, version);
}

}  // namespace strov
