// Memory of its own for one large computation (a password hash's working
// memory, up to 2 GiB): mapped just before the work and unmapped after, so
// none of it stays resident between computations. Any thread may map and
// unmap its own blocks; a block is touched by one thread at a time.

#ifndef STROV_OS_WORKING_MEMORY_H_
#define STROV_OS_WORKING_MEMORY_H_

#include <cstddef>

namespace strov {

// The largest piece unmapped by one call into the kernel: each call holds
// the process's memory-map lock while it frees its pages, and every other
// thread that maps, protects or unmaps memory (the allocator making an arena
// for a thread's first connection, growing or trimming its heap) waits for
// it. One huge page.
inline constexpr std::size_t working_memory_step = std::size_t{2} << 20;

// `bytes` of zeroed, writable memory, aligned to a huge page and asked to be
// backed by huge pages; nullptr when it cannot be mapped. Its pages are
// faulted in as the work first touches them. Where the kernel offers no huge
// pages, the memory still works, only more slowly.
void* map_working_memory(std::size_t bytes);

// Gives back what map_working_memory(bytes) returned, one step at a time.
void unmap_working_memory(void* memory, std::size_t bytes);

}  // namespace strov

#endif  // STROV_OS_WORKING_MEMORY_H_
