// Preloaded into the server by tests to make memory for one request fail:
// every anonymous mapping of exactly FAILING_MMAP_BYTES bytes fails with
// ENOMEM, as when the system has no room. Other mappings (the allocator's
// own, thread stacks) are passed on untouched, to the sanitizers'
// interceptors when there are any, then to the C library.

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using MmapFunction = void* (*)(void*, size_t, int, int, int, off_t);

// Read at every call, not once: the first mappings are made (by a sanitizer's
// runtime) before the environment is set up.
std::size_t failing_size() {
  const char* text = std::getenv("FAILING_MMAP_BYTES");
  return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
}

}  // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static std::atomic<MmapFunction> next{nullptr};
  static std::atomic<bool> resolving{false};
  if ((flags & MAP_ANONYMOUS) != 0 && length > 0 && length == failing_size()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  MmapFunction call = next.load();
  if (call == nullptr && !resolving.exchange(true)) {
    call = reinterpret_cast<MmapFunction>(::dlsym(RTLD_NEXT, "mmap"));
    next.store(call);
  }
  if (call == nullptr) {  // asked again while the next one is being looked up
    return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
  }
  return call(address, length, protection, flags, fd, offset);
}
