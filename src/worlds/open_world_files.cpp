#include "worlds/open_world_files.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

namespace strov {
namespace {

bool out_of_descriptors(const std::error_code& error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system;
}

}  // namespace

OpenWorldFiles::OpenWorldFiles(std::size_t capacity)
    : shards_used_(std::clamp<std::size_t>(capacity, 1, shard_count)),
      capacity_per_shard_(std::max<std::size_t>(capacity, 1) / shards_used_) {}

OpenWorldFiles::Shard& OpenWorldFiles::shard_for(std::string_view user) {
  return shards_[std::hash<std::string_view>{}(user) % shards_used_];
}

const OpenWorldFiles::Shard& OpenWorldFiles::shard_for(std::string_view user) const {
  return shards_[std::hash<std::string_view>{}(user) % shards_used_];
}

HeldWorldFile OpenWorldFiles::open(std::string_view user, const char* path) {
  Shard& shard = shard_for(user);
  Held held;
  std::uint64_t forgets_seen;
  {
    std::shared_lock lock(shard.mutex);
    if (auto found = shard.files.find(user); found != shard.files.end()) held = found->second;
    forgets_seen = shard.forgets;
  }

  HeldWorldFile result;
  FileIdentity named;
  // What is not a regular file is never opened: a FIFO would block, a
  // device could do anything.
  result.error = stat_regular_file(path, named);
  if (!result.error) {
    if (held.file && held.file->identity() == named) {
      result.file = std::move(held.file);
      result.version = held.version;
      return result;
    }
    OpenedFile opened = open_regular_file(path);
    if (out_of_descriptors(opened.error)) {
      // What is held here must never be why a document cannot be read.
      forget_all();
      held.file.reset();
      opened = open_regular_file(path);
    }
    result.error = opened.error;
    if (!opened.error) {
      hold(shard, user, forgets_seen, opened.file);
      result.file = std::move(opened.file);
      return result;
    }
  }
  if (held.file) forget(user);  // the path no longer names it
  return result;
}

void OpenWorldFiles::remember_version(std::string_view user, const OpenFile& file, const WorldTag& version) {
  Shard& shard = shard_for(user);
  std::lock_guard lock(shard.mutex);
  auto found = shard.files.find(user);
  if (found != shard.files.end() && found->second.file.get() == &file) found->second.version = version;
}

void OpenWorldFiles::hold(Shard& shard, std::string_view user, std::uint64_t forgets_seen,
                          std::shared_ptr<const OpenFile> file) {
  // Declared before the lock, so the files let go are closed after it.
  Held replaced;
  Files started_over;
  std::lock_guard lock(shard.mutex);
  // A forget since the lookup may have come after this file was replaced:
  // holding it would keep what was just let go.
  if (shard.forgets != forgets_seen) return;
  auto found = shard.files.find(user);
  if (found != shard.files.end()) {
    replaced = std::exchange(found->second, Held{std::move(file), std::nullopt});
    return;
  }
  if (shard.files.size() >= capacity_per_shard_) {
    // Starts over, like CheckedFiles: cheaper than keeping an order of use,
    // and the users still calling are held again at their next call.
    started_over.swap(shard.files);
  }
  shard.files.emplace(user, Held{std::move(file), std::nullopt});
}

void OpenWorldFiles::forget(std::string_view user) {
  Shard& shard = shard_for(user);
  Held dropped;  // closed after the lock
  std::lock_guard lock(shard.mutex);
  ++shard.forgets;
  if (auto found = shard.files.find(user); found != shard.files.end()) {
    dropped = std::move(found->second);
    shard.files.erase(found);
  }
}

void OpenWorldFiles::forget_all() {
  for (std::size_t index = 0; index < shards_used_; ++index) {
    Shard& shard = shards_[index];
    Files dropped;  // closed after the lock
    std::lock_guard lock(shard.mutex);
    ++shard.forgets;
    dropped.swap(shard.files);
  }
}

std::optional<HeldWorldHint> OpenWorldFiles::held_hint(std::string_view user) const {
  const Shard& shard = shard_for(user);
  std::shared_lock lock(shard.mutex);
  auto found = shard.files.find(user);
  if (found == shard.files.end()) return std::nullopt;
  return HeldWorldHint{found->second.file->size(), found->second.version};
}

bool OpenWorldFiles::holds(std::string_view user) const {
  const Shard& shard = shard_for(user);
  std::shared_lock lock(shard.mutex);
  return shard.files.contains(user);
}

std::size_t OpenWorldFiles::size() const {
  std::size_t held = 0;
  for (std::size_t index = 0; index < shards_used_; ++index) {
    std::shared_lock lock(shards_[index].mutex);
    held += shards_[index].files.size();
  }
  return held;
}

}  // namespace strov
