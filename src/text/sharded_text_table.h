// A TextTable that one thread changes and any thread may read at once: the
// keys are spread over shards, each under a reader-writer lock of its own,
// so readers of different keys rarely meet, and a reader waits only while
// the owner changes the very shard it reads (an insert or an erase, never a
// scan).
//
// One thread, the owner, makes every change, under the shard's exclusive
// lock; since no one else changes anything, the owner reads without a lock
// (find, for_each). Every other thread reads through `read` alone, which
// takes the shard's shared lock and hands the value to a function that
// copies out what it needs.
//
// Entries stay where they are until erased, so the owner may keep views of
// their keys (key_of) and pointers to their values.

#ifndef STROV_TEXT_SHARDED_TEXT_TABLE_H_
#define STROV_TEXT_SHARDED_TEXT_TABLE_H_

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "text/text_table.h"

namespace strov {

template <typename Value>
class ShardedTextTable {
 public:
  static constexpr std::size_t shard_count = 64;

  // Any thread: `copy(value)` under the shard's shared lock when `key` is
  // held, and what it returned; none when the key is not held.
  template <typename Copy>
  std::optional<std::invoke_result_t<Copy, const Value&>> read(std::string_view key, Copy&& copy) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto found = shard.entries.find(key);
    if (found == shard.entries.end()) return std::nullopt;
    return copy(found->second);
  }

  // The owner alone, without a lock, from here on.

  const Value* find(std::string_view key) const {
    const Shard& shard = shard_for(key);
    auto found = shard.entries.find(key);
    return found == shard.entries.end() ? nullptr : &found->second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The key as the table holds it: valid until the entry is erased.
  // `key` must be held.
  std::string_view key_of(std::string_view key) const { return shard_for(key).entries.find(key)->first; }

  // Adds `value` under `key`, or, when the key is held, replaces the value
  // there with it. Returns the stored value.
  Value& insert_or_assign(std::string key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto [entry, added] = shard.entries.insert_or_assign(std::move(key), std::move(value));
    if (added) ++size_;
    return entry->second;
  }

  bool erase(std::string_view key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto found = shard.entries.find(key);
    if (found == shard.entries.end()) return false;
    shard.entries.erase(found);
    --size_;
    return true;
  }

  // `visit(key, value)` for every entry, in no particular order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const Shard& shard : shards_) {
      for (const auto& [key, value] : shard.entries) visit(key, value);
    }
  }

  // The hash arrays never shrink by themselves: a shard that a sweep left
  // mostly empty is cut down to fit. Only at an eighth or less of its
  // array's size, so the pass is paid for by the removals before it.
  void shrink_if_mostly_empty() {
    constexpr std::size_t small_enough = 64;
    for (Shard& shard : shards_) {
      if (shard.entries.bucket_count() > small_enough && shard.entries.bucket_count() / 8 > shard.entries.size()) {
        std::unique_lock lock(shard.mutex);
        shard.entries.rehash(0);
      }
    }
  }

  // Buckets of every shard together, to see that shrinking happens.
  std::size_t bucket_count() const {
    std::size_t buckets = 0;
    for (const Shard& shard : shards_) buckets += shard.entries.bucket_count();
    return buckets;
  }

 private:
  // Each shard on cache lines of its own, so that readers of one do not
  // slow those of its neighbours.
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    TextTable<Value> entries;
  };

  static std::size_t shard_index(std::string_view key) {
    // The high bits: the low ones pick the bucket inside the shard.
    return (TextHash{}(key) >> 20) % shard_count;
  }
  Shard& shard_for(std::string_view key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(std::string_view key) const { return shards_[shard_index(key)]; }

  std::array<Shard, shard_count> shards_;
  std::size_t size_ = 0;  // the owner's
};

}  // namespace strov

#endif  // STROV_TEXT_SHARDED_TEXT_TABLE_H_
