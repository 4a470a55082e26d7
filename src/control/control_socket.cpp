#include "control/control_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string_view>
#include <variant>

namespace strov {
namespace {

namespace asio = boost::asio;
using generic_stream = asio::generic::stream_protocol;

// An admin command runs one at a time as a rule; a few leave room for a
// second operator, and no more can pile up.
constexpr std::size_t max_control_connections = 4;
// The admin sends its line as soon as it connects.
constexpr auto request_deadline = std::chrono::seconds(5);
// A reply is one short line; a peer that does not take it is dropped.
constexpr auto reply_deadline = std::chrono::seconds(5);
// An accept that failed (out of descriptors) is tried again after this.
constexpr auto accept_retry = std::chrono::milliseconds(100);
// Only the server's own user and root.
constexpr mode_t control_socket_mode = 0600;

// A refusal on a connection that gets no exchange: the line fits in an empty
// socket buffer, so it is written at once or not at all.
void refuse(generic_stream::socket& socket, const std::string& error) {
  const std::string line = control_reply_line({false, error});
  [[maybe_unused]] const ssize_t sent = ::send(socket.native_handle(), line.data(), line.size(),
                                               MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// The peer's uid, as the kernel recorded it at connect; none when unknown.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

// `handle` is set before the thread starts and read by it alone; `open`
// counts the exchanges alive, which may end on the request thread.
struct ControlSocket::Shared {
  Handle handle;
  std::atomic<std::size_t> open{0};
};

// One connection: its request line, read under a deadline, and its reply.
// Touched by the socket's thread, except that its last owner may be an
// answer the request thread drops.
class ControlSocket::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(generic_stream::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shared_(std::move(shared)) {
    ++shared_->open;
  }
  ~Exchange() { --shared_->open; }

  void start() {
    arm_deadline(request_deadline);
    asio::async_read_until(socket_, asio::dynamic_buffer(line_, control_line_cap), '\n',
                           [self = shared_from_this()](boost::system::error_code error, std::size_t bytes) {
                             self->on_line(error, bytes);
                           });
  }

 private:
  void arm_deadline(std::chrono::steady_clock::duration after) {
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (error) return;  // cancelled: the step it guarded is done
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void on_line(boost::system::error_code error, std::size_t bytes) {
    deadline_.cancel();
    if (error == asio::error::not_found) {
      send({false, "request longer than " + std::to_string(control_line_cap) + " bytes"});
      return;
    }
    if (error) return;  // gone, or too slow: closed without a word
    std::variant<ControlRequest, std::string> parsed =
        parse_control_request(std::string_view(line_).substr(0, bytes - 1));
    if (std::string* refusal = std::get_if<std::string>(&parsed)) {
      send({false, std::move(*refusal)});
      return;
    }
    // No deadline while the server works: a delete waits for the user's
    // saves and the accounts file's write.
    shared_->handle(std::get<ControlRequest>(std::move(parsed)), [self = shared_from_this()](ControlReply reply) {
      asio::post(self->socket_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->send(std::move(reply)); });
    });
  }

  void send(ControlReply reply) {
    out_ = control_reply_line(reply);
    arm_deadline(reply_deadline);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code, std::size_t) {
      self->deadline_.cancel();
      boost::system::error_code ignored;
      self->socket_.shutdown(generic_stream::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  generic_stream::socket socket_;
  asio::steady_timer deadline_;
  std::shared_ptr<Shared> shared_;
  std::string line_;
  std::string out_;
};

ControlSocket::ControlSocket()
    : acceptor_(context_.get_executor()), retry_timer_(context_), shared_(std::make_shared<Shared>()) {}

ControlSocket::~ControlSocket() { stop(); }

std::optional<std::string> ControlSocket::listen(const std::string& path) {
  UnixListening listening = listen_on_unix_socket(acceptor_, path, control_socket_mode);
  if (!listening.file) return listening.error;
  file_ = std::move(listening.file);
  return std::nullopt;
}

void ControlSocket::start(Handle handle) {
  shared_->handle = std::move(handle);
  accept();
  thread_ = std::thread([this] { context_.run(); });
}

void ControlSocket::stop() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (file_) remove_socket_file(*file_);
  file_.reset();
}

void ControlSocket::accept() {
  acceptor_.async_accept([this](boost::system::error_code error, generic_stream::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (error) {
      retry_timer_.expires_after(accept_retry);
      retry_timer_.async_wait([this](boost::system::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    const std::optional<uid_t> uid = peer_uid(socket.native_handle());
    if (!uid || (*uid != ::geteuid() && *uid != 0)) {
      refuse(socket, "not allowed: only the server's own user (uid " + std::to_string(::geteuid()) +
                         ") or root may use this socket");
    } else if (shared_->open.load() >= max_control_connections) {
      refuse(socket, "busy: " + std::to_string(max_control_connections) + " admin connections are open already");
    } else {
      std::make_shared<Exchange>(std::move(socket), shared_)->start();
    }
    accept();
  });
}

}  // namespace strov
