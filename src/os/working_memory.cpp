#include "os/working_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace strov {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t page = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + page - 1) & ~(page - 1); }

}  // namespace

void* map_working_memory(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * huge_page) return nullptr;  // no such span
  const std::size_t kept = whole_pages(bytes);
  const std::size_t span = kept + huge_page;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;

  // Keep exactly [aligned, aligned + kept), so unmapping takes (memory, bytes).
  const auto raw = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (raw + huge_page - 1) & ~(huge_page - 1);
  if (aligned > raw) ::munmap(mapped, aligned - raw);
  if (raw + span > aligned + kept) ::munmap(reinterpret_cast<void*>(aligned + kept), raw + span - aligned - kept);

  auto* start = reinterpret_cast<char*>(aligned);
  // Huge pages: a gigabyte is then 512 faults instead of 262,144. The memory
  // is not populated ahead (MADV_POPULATE_WRITE): that holds the process's
  // memory-map lock while the kernel zeroes every page it faults in, seconds
  // for a gigabyte where memory is slow to touch, and every other thread's
  // mmap, mprotect or brk waits behind it. Faults taken by the work itself
  // cost no more in all, and each locks only this mapping (or, on kernels
  // without per-mapping locks, the map lock for one page's fault).
  ::madvise(start, kept, MADV_HUGEPAGE);
  return start;
}

void unmap_working_memory(void* memory, std::size_t bytes) {
  // From the end, so each call shortens the one mapping instead of splitting it.
  auto* start = static_cast<char*>(memory);
  std::size_t left = whole_pages(bytes);
  while (left > 0) {
    const std::size_t piece = std::min(working_memory_step, left);
    left -= piece;
    ::munmap(start + left, piece);
  }
}

}  // namespace strov
