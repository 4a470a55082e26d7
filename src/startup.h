// Start-up, the request loop and the release of everything, in order.

#ifndef STROV_STARTUP_H_
#define STROV_STARTUP_H_

#include <cstddef>

#include "http/http_limits.h"

namespace strov {

// Runs the whole server and returns the process's exit status: 0 when the
// loop ends, 101 after a fatal start-up failure (reported on standard error).
// Request bodies buffered at once share `buffered_bytes`.
int run_server(std::size_t buffered_bytes = http_limits::buffered_bytes);

}  // namespace strov

#endif  // STROV_STARTUP_H_
