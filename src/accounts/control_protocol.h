// What the admin command and a running server in file mode say to each other
// over the control socket in the data directory: one request line, one
// reply line, each one JSON object, then the server closes the connection.
//
//   {"op":"delete","user":"ada"}
//   {"op":"set-password","user":"ada","record":"$argon2id$v=19$..."}
//   {"ok":true,"message":"deleted ada and its world"}
//   {"ok":false,"error":"no account named zed"}
//
// The admin hashes a new password itself: only the record crosses the
// socket, never the password. Both sides build and read the lines here, so
// they never disagree about them.

#ifndef STROV_ACCOUNTS_CONTROL_PROTOCOL_H_
#define STROV_ACCOUNTS_CONTROL_PROTOCOL_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/user_store.h"

namespace strov {

// The socket's name at the top of the data directory, beside the lock file.
// No world (those live in worlds/) and no accounts file can have it.
inline constexpr std::string_view control_socket_file_name = "orvex-strov.control";

// "<data_dir>/orvex-strov.control" (the working directory's when `data_dir` is empty).
std::filesystem::path control_socket_path(const std::filesystem::path& data_dir);

// The longest request line the server reads, its line feed included: a
// record is 118 bytes, so a longer line is no request of the admin's.
inline constexpr std::size_t control_line_cap = 4096;

enum class ControlOp { remove, set_password };

struct ControlRequest {
  ControlOp op = ControlOp::remove;
  std::string user;    // canonical, as signup makes names
  UserRecord record;   // set_password: the new record; empty for remove
};

// The request in `line` (without its line feed): one JSON object with "op"
// ("delete" or "set-password"), "user" a name signup could make, and for
// set-password "record" the server's own kind of record (see
// is_server_record), and no other member. Otherwise the error to answer.
std::variant<ControlRequest, std::string> parse_control_request(std::string_view line);

// The request as one line, line feed included.
std::string control_request_line(const ControlRequest& request);

// Whether `record` is what this server makes: an Argon2id record of version
// 19 that parses and that check_password can use. The server stores only
// those from the admin, so the socket cannot plant a weaker hash.
bool is_server_record(std::string_view record);

struct ControlReply {
  bool ok = false;
  std::string text;  // the message to show on success, the error otherwise
};

// The reply as one line, line feed included.
std::string control_reply_line(const ControlReply& reply);

// The reply in `line` (without its line feed); none when it is no reply.
std::optional<ControlReply> parse_control_reply(std::string_view line);

}  // namespace strov

#endif  // STROV_ACCOUNTS_CONTROL_PROTOCOL_H_
