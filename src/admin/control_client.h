// The admin command's side of the control socket of a server running on the
// data directory (see accounts/control_protocol.h): one request, one reply.

#ifndef STROV_ADMIN_CONTROL_CLIENT_H_
#define STROV_ADMIN_CONTROL_CLIENT_H_

#include <chrono>
#include <filesystem>
#include <string>

#include "accounts/control_protocol.h"

namespace strov {

enum class ControlReach {
  answered,   // `reply` is the server's
  no_server,  // no socket, or nothing listens on it: no server, or one that has none yet
  failed,     // `error` says why (refused connection, no reply, a reply that is none)
};

struct ControlExchange {
  ControlReach reach = ControlReach::failed;
  ControlReply reply;
  std::string error;
};

// How long the server may take to answer: a delete waits for the account's
// saves in flight and for the accounts file's write.
inline constexpr std::chrono::seconds control_reply_timeout{60};

// Connects to the socket at `path`, sends `request` and reads the reply line.
ControlExchange ask_server(const std::filesystem::path& path, const ControlRequest& request,
                           std::chrono::milliseconds timeout = control_reply_timeout);

}  // namespace strov

#endif  // STROV_ADMIN_CONTROL_CLIENT_H_
