/*
 * Fills a fixed array from getrandom, ending the process on errors other than an interrupted call.
 */
#include "os/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "os/fatal.h"
#include "os/log.h"

namespace strov {

RandomBytes32 random_bytes_32() {
  RandomBytes32 bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      exit_fatal("os rng", os_error_text(errno));
    }
    // A partial read counts: after 20 bytes the next call asks for 12.
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace strov
