// Memory of its own for one large computation (a password hash's working
// memory, up to 2 GiB): mapped just before the work and unmapped after, so
// none of it stays resident between computations. Any thread may map and
// unmap its own blocks; a block is touched by one thread at a time.

#ifndef STROV_OS_WORKING_MEMORY_H_
#define STROV_OS_WORKING_MEMORY_H_

#include <cstddef>

namespace strov {

// The largest piece faulted in or unmapped by one call into the kernel: each
// such call holds the process's memory-map lock, and every other thread that
// maps, protects or unmaps memory (the allocator making or growing an arena
// for a new connection, trimming its heap) waits for it. One huge page.
inline constexpr std::size_t working_memory_step = std::size_t{2} << 20;

// `bytes` of zeroed, writable memory, aligned to a huge page and asked to be
// backed by huge pages, already faulted in one step at a time so that the
// work does not fault page by page; nullptr when it cannot be mapped. Where
// the kernel offers no huge pages or no populating, the memory still works,
// only its first touches are slower.
void* map_working_memory(std::size_t bytes);

// Gives back what map_working_memory(bytes) returned, one step at a time.
void unmap_working_memory(void* memory, std::size_t bytes);

}  // namespace strov

#endif  // STROV_OS_WORKING_MEMORY_H_
