#include "os/working_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace strov {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t page = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + page - 1) & ~(page - 1); }

}  // namespace

void* map_working_memory(std::size_t bytes) {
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
  ::madvise(start, kept, MADV_HUGEPAGE);
  // Populating the whole block in one call would hold the map lock for as
  // long as the kernel takes to zero it: seconds for a gigabyte on a machine
  // whose memory is first touched, while every other thread's mmap waited.
  for (std::size_t done = 0; done < kept; done += working_memory_step) {
    if (::madvise(start + done, std::min(working_memory_step, kept - done), MADV_POPULATE_WRITE) != 0) break;
  }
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
