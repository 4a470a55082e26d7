// The control socket: how the admin command reaches a server that runs on a
// data directory (see control_protocol.h for what is said). A Unix stream
// socket at "<data>/orvex-strov.control", mode 0600 whatever the umask, with
// a thread of its own; the request thread gets each request through
// `Handle` and answers it when its work is done.
//
// Only a peer of the server's own uid (or root, who can change the files
// anyway) is served: the socket file's mode keeps others from connecting,
// and SO_PEERCRED is checked all the same. Each connection carries one
// request line, which must arrive within seconds and hold at most
// control_line_cap bytes; a few connections at once at most, others are
// refused at once. Whatever is refused gets one error line and is closed.

#ifndef STROV_CONTROL_CONTROL_SOCKET_H_
#define STROV_CONTROL_CONTROL_SOCKET_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/control_protocol.h"
#include "http/listening_socket.h"

namespace strov {

class ControlSocket {
 public:
  // From any thread, once: sends the reply and closes the connection.
  using Answer = std::function<void(ControlReply reply)>;
  // Runs on the socket's thread with each request that parsed; it hands the
  // request on (it must not block) and the answer is called later. An
  // answer dropped uncalled closes the connection without a reply.
  using Handle = std::function<void(ControlRequest request, Answer answer)>;

  ControlSocket();
  // Stops the thread and removes the socket file. It must outlive every
  // Answer it handed out.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Binds the socket at `path`, replacing a stale one a killed server left
  // (see listen_on_unix_socket: before other threads create files). None,
  // or why not.
  std::optional<std::string> listen(const std::string& path);
  // Starts the thread, which accepts and reads from now on.
  void start(Handle handle);
  // No more connections; those open are dropped and the file is removed.
  void stop();

 private:
  struct Shared;
  class Exchange;

  void accept();

  boost::asio::io_context context_{1};
  StreamAcceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::shared_ptr<Shared> shared_;
  std::optional<SocketFile> file_;
  std::thread thread_;
};

}  // namespace strov

#endif  // STROV_CONTROL_CONTROL_SOCKET_H_
