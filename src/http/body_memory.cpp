#include "http/body_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "http/http_limits.h"

namespace strov {
namespace {

// Below this a mapping costs more than it saves: the allocator's heaps serve
// small bodies, and their blocks are reused at once.
constexpr std::size_t smallest_mapped_body = 128 * 1024;

// Larger bodies than the cap (none of the usual handlers asks for one) are
// not kept.
constexpr std::size_t largest_kept_mapping = http_limits::body_bytes;

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

char* map_bytes(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(mapped);
}

}  // namespace

BodyMemory::BodyMemory(std::size_t kept_bytes, std::shared_ptr<const BufferBudget> budget, std::atomic<bool>& kept)
    : kept_limit_(kept_bytes), budget_(std::move(budget)), kept_flag_(kept) {}

BodyMemory::~BodyMemory() { let_go(); }

std::shared_ptr<char[]> BodyMemory::allocate(std::size_t size) {
  if (size < smallest_mapped_body) return std::shared_ptr<char[]>(new char[size]);
  Mapping mapping;
  {
    // The smallest kept mapping that holds the body.
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->size >= size && (best == kept_.end() || it->size < best->size)) best = it;
    }
    if (best != kept_.end()) {
      mapping = *best;
      kept_.erase(best);
      kept_total_ -= mapping.size;
    }
  }
  if (mapping.bytes == nullptr) {
    mapping = Mapping{map_bytes(size), size, 0};
  } else {
    // The pages past this body stay out of the resident set.
    const std::size_t page = page_bytes();
    const std::size_t used = std::min((size + page - 1) / page * page, mapping.size);
    if (mapping.touched > used) {
      ::madvise(mapping.bytes + used, mapping.touched - used, MADV_DONTNEED);
      mapping.touched = used;
    }
  }
  mapping.touched = std::max(mapping.touched, size);
  return std::shared_ptr<char[]>(mapping.bytes, [self = shared_from_this(), mapping](char*) {
    self->keep_or_unmap(mapping);
  });
}

void BodyMemory::keep_or_unmap(Mapping mapping) {
  // The body's lease went before its bytes: what the budget holds now is
  // the other bodies and replies.
  const std::size_t leased = budget_->held();
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    const std::size_t kept_after = kept_total_ + mapping.size;
    if (mapping.size <= largest_kept_mapping && kept_after <= kept_limit_ && leased + kept_after <= budget_->limit()) {
      kept_.push_back(mapping);
      kept_total_ = kept_after;
      kept = true;
    }
  }
  if (kept) {
    kept_flag_.store(true, std::memory_order_relaxed);
  } else {
    ::munmap(mapping.bytes, mapping.size);
  }
}

void BodyMemory::let_go() {
  std::vector<Mapping> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
    kept_total_ = 0;
  }
  for (const Mapping& mapping : kept) ::munmap(mapping.bytes, mapping.size);
}

std::size_t BodyMemory::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_total_;
}

}  // namespace strov
