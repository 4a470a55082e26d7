// Memory for a request body. A large body gets a mapping of its own rather
// than a block from the allocator's heaps: its pages become resident only as
// bytes arrive, so a client that announces 4 MiB and stalls costs what it
// sent, and all of it goes back to the system once the body is gone. From
// the heaps, a burst of large bodies would leave the resident set at its
// high-water mark, well past the buffer budget.

#ifndef STROV_HTTP_BODY_MEMORY_H_
#define STROV_HTTP_BODY_MEMORY_H_

#include <cstddef>
#include <memory>

namespace strov {

// `size` writable bytes, not cleared. Throws std::bad_alloc when the system
// has no room, as `new` does.
std::shared_ptr<char[]> allocate_body_memory(std::size_t size);

}  // namespace strov

#endif  // STROV_HTTP_BODY_MEMORY_H_
