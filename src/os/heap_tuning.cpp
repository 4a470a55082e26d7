#include "os/heap_tuning.h"

#include <malloc.h>

namespace strov {

void keep_large_blocks_in_heaps() {
  // The largest threshold the allocator takes on 64-bit systems: blocks up
  // to it come from the heaps, above it (nothing this server makes) from
  // mappings of their own.
  constexpr int mapped_from = 32 * 1024 * 1024;
  // Freed space at a heap's top is kept up to this much, room for the
  // documents of several requests at once.
  constexpr int trimmed_past = 64 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, mapped_from);
  ::mallopt(M_TRIM_THRESHOLD, trimmed_past);
}

}  // namespace strov
