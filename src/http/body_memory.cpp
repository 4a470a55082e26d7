#include "http/body_memory.h"

#include <sys/mman.h>

#include <new>

namespace strov {
namespace {

// Below this a mapping costs more than it saves: the allocator's heaps serve
// small bodies, and their blocks are reused at once.
constexpr std::size_t smallest_mapped_body = 128 * 1024;

}  // namespace

std::shared_ptr<char[]> allocate_body_memory(std::size_t size) {
  if (size < smallest_mapped_body) return std::shared_ptr<char[]>(new char[size]);
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return std::shared_ptr<char[]>(static_cast<char*>(mapped), [size](char* bytes) { ::munmap(bytes, size); });
}

}  // namespace strov
