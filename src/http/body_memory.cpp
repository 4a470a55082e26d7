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

// Every large body up to the cap gets a mapping of the cap's size (address
// space only), so that any kept one fits any such body.
constexpr std::size_t mapping_bytes = http_limits::body_bytes;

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
  if (size > mapping_bytes) {
    char* bytes = map_bytes(size);
    return std::shared_ptr<char[]>(bytes, [size](char* mapped) { ::munmap(mapped, size); });
  }
  Mapping mapping;
  {
    std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      mapping = kept_.back();
      kept_.pop_back();
    }
  }
  if (mapping.bytes == nullptr) {
    mapping.bytes = map_bytes(mapping_bytes);
  } else {
    // The pages past this body stay out of the resident set.
    const std::size_t page = page_bytes();
    const std::size_t used = (size + page - 1) / page * page;
    if (mapping.touched > used) {
      ::madvise(mapping.bytes + used, mapping.touched - used, MADV_DONTNEED);
      mapping.touched = used;
    }
  }
  mapping.touched = std::max(mapping.touched, size);
  return std::shared_ptr<char[]>(mapping.bytes, [self = shared_from_this(), touched = mapping.touched](char* bytes) {
    self->keep_or_unmap(Mapping{bytes, touched});
  });
}

void BodyMemory::keep_or_unmap(Mapping mapping) {
  // The body's lease went before its bytes: what the budget holds now is
  // the other bodies and replies.
  const std::size_t leased = budget_->held();
  {
    std::lock_guard lock(mutex_);
    const std::size_t kept_after = (kept_.size() + 1) * mapping_bytes;
    if (kept_after <= kept_limit_ && leased + kept_after <= budget_->limit()) {
      kept_.push_back(mapping);
      mapping.bytes = nullptr;
    }
  }
  if (mapping.bytes == nullptr) {
    kept_flag_.store(true, std::memory_order_relaxed);
  } else {
    ::munmap(mapping.bytes, mapping_bytes);
  }
}

void BodyMemory::let_go() {
  std::vector<Mapping> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
  for (const Mapping& mapping : kept) ::munmap(mapping.bytes, mapping_bytes);
}

std::size_t BodyMemory::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_.size() * mapping_bytes;
}

}  // namespace strov
