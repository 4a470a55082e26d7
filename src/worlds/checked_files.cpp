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

bool CheckedFiles::contains(const FileIdentity& file) const {
  std::lock_guard lock(mutex_);
  return files_.contains(file);
}

void CheckedFiles::add(const FileIdentity& file, std::int64_t check_began_ns) {
  if (file.changed_ns > check_began_ns - settled_ns) return;
  std::lock_guard lock(mutex_);
  if (files_.size() >= capacity_) files_.clear();
  files_.insert(file);
}

}  // namespace strov
