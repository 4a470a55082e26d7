// Preloaded into the server by tests to make the kernel's random source fail:
// the first FAILING_GETRANDOM_AFTER calls (default 0) made by the server's own
// code succeed, every later one fails with EIO. Calls from shared libraries
// (the TLS library under the database client seeds itself as it loads) pass
// through uncounted, so the count is the server's calls alone.

#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

int note_first_object(dl_phdr_info* info, size_t, void* base) {
  *static_cast<ElfW(Addr)*>(base) = info->dlpi_addr;
  return 1;  // the first object listed is the program itself
}

bool called_from_program(void* return_address) {
  ElfW(Addr) program_base = 0;
  dl_iterate_phdr(note_first_object, &program_base);
  Dl_info caller{};
  if (dladdr(return_address, &caller) == 0) return false;
  return reinterpret_cast<ElfW(Addr)>(caller.dli_fbase) == program_base;
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (!called_from_program(__builtin_return_address(0))) return syscall(SYS_getrandom, buffer, length, flags);
  static std::atomic<long> calls{0};
  const char* after = std::getenv("FAILING_GETRANDOM_AFTER");
  const long allowed = after != nullptr ? std::strtol(after, nullptr, 10) : 0;
  if (calls.fetch_add(1) < allowed) return syscall(SYS_getrandom, buffer, length, flags);
  errno = EIO;
  return -1;
}
