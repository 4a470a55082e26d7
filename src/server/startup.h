// Start-up, the request loop and the release of everything, in order.

#ifndef STROV_SERVER_STARTUP_H_
#define STROV_SERVER_STARTUP_H_

#include <string>

#include "server/config.h"

namespace strov {

// "orvex-strov listening on <listen_addr> (data: <data_dir>)"
std::string banner_line(const ServerConfig& config);

// Runs the whole server and returns the process's exit status: 0 when the
// loop ends, 101 after a fatal start-up failure (reported on standard error).
int run_server();

}  // namespace strov

#endif  // STROV_SERVER_STARTUP_H_
