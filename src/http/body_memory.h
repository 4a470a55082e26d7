// Memory for request bodies. A large body gets a mapping of its own rather
// than a block from the allocator's heaps: its pages become resident only as
// bytes arrive, so a client that announces 4 MiB and stalls costs what it
// sent, and all of it can go back to the system once the body is gone. From
// the heaps, a burst of large bodies would leave the resident set at its
// high-water mark, well past the buffer budget.
//
// Mapping and unmapping 4 MiB for every large body costs a page fault per
// page, so a few mappings whose bodies are done are kept for the next large
// bodies: up to a bound, and only while the buffer budget has room for them
// beside what it has leased, so that under a flood of uploads the bodies'
// memory stays within the budget as before. All of them are unmapped once
// the server has been quiet a while (let_go). A kept mapping given to a
// smaller body first gives back the pages past that body's size, so a body
// in flight holds no more resident memory than its share of the budget.
//
// Thread-safe: any thread may allocate, and a body's memory goes back to the
// pool on whichever thread lets go of it last.

#ifndef STROV_HTTP_BODY_MEMORY_H_
#define STROV_HTTP_BODY_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http/buffer_budget.h"

namespace strov {

class BodyMemory : public std::enable_shared_from_this<BodyMemory> {
 public:
  // Keeps at most `kept_bytes` of mappings with no body in them, and only
  // while `budget` has room for them. Each time it keeps one, it sets `kept`
  // (the hub's sign that memory was let go, so that the quiet check comes to
  // let_go).
  BodyMemory(std::size_t kept_bytes, std::shared_ptr<const BufferBudget> budget, std::atomic<bool>& kept);
  ~BodyMemory();
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // `size` writable bytes, not cleared: a kept mapping holds a previous
  // body's bytes until they are overwritten. Throws std::bad_alloc when the
  // system has no room, as `new` does.
  std::shared_ptr<char[]> allocate(std::size_t size);

  // Unmaps every kept mapping.
  void let_go();

  // What is kept now, mapped and unused.
  std::size_t kept_bytes() const;

 private:
  // Each large body gets a mapping of its size, or the smallest kept one
  // that holds it.
  struct Mapping {
    char* bytes = nullptr;
    std::size_t size = 0;
    // Past this, none of its pages has been touched since it was mapped or
    // last trimmed.
    std::size_t touched = 0;
  };

  void keep_or_unmap(Mapping mapping);

  const std::size_t kept_limit_;
  const std::shared_ptr<const BufferBudget> budget_;
  std::atomic<bool>& kept_flag_;
  mutable std::mutex mutex_;
  std::vector<Mapping> kept_;    // guarded by mutex_
  std::size_t kept_total_ = 0;  // their sizes; guarded by mutex_
};

}  // namespace strov

#endif  // STROV_HTTP_BODY_MEMORY_H_
