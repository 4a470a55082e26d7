// How the allocator treats the large blocks this server takes and frees all
// the time: request bodies, replies and database results of up to 4 MiB.
// By default each such block is a fresh mapping, every page of it faulted in
// anew and unmapped again when freed, and freed space at the top of a heap
// goes back to the kernel at once; under a stream of 4 MiB documents that
// costs more than moving the bytes. Kept in the heaps instead, they are
// reused; the HTTP server hands freed memory back once traffic is quiet
// (its quiet check), so an idle server keeps no more than before.

#ifndef STROV_OS_HEAP_TUNING_H_
#define STROV_OS_HEAP_TUNING_H_

namespace strov {

// At start-up, before other threads exist.
void keep_large_blocks_in_heaps();

}  // namespace strov

#endif  // STROV_OS_HEAP_TUNING_H_
