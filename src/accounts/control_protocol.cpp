/*
 * Builds and reads the one-line JSON messages of the control socket, and gives that socket's path.
 * Each builder has a matching parser, so a change to the members of one needs the same change in
 * the other. A request is read op first, because the op decides which other members are required;
 * a bad request yields the error text to answer with, while a bad reply yields none.
 */
#include "accounts/control_protocol.h"

#include <boost/json/parse.hpp>

#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "accounts/password_settings.h"
#include "accounts/phc_record.h"
#include "json/json_reply.h"

namespace strov {
namespace {

// Shared by the request's builder and parser, so both sides spell the ops alike.
constexpr std::string_view delete_op = "delete";
constexpr std::string_view set_password_op = "set-password";

// The object `line` holds, or none.
std::optional<boost::json::object> json_object_of(std::string_view line) {
  // With an error code, parse reports bad JSON here instead of throwing. It must consume the whole
  // line, so text after the object is an error too.
  boost::json::error_code error;
  boost::json::value value = boost::json::parse(line, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// Null stands for both a missing member and one that is not a string. The pointer reaches into
// `object`, which must outlive it.
const boost::json::string* string_member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = object.if_contains(name);
  return value == nullptr ? nullptr : value->if_string();
}

}  // namespace

std::filesystem::path control_socket_path(const std::filesystem::path& data_dir) {
  return data_dir.empty() ? std::filesystem::path(control_socket_file_name) : data_dir / control_socket_file_name;
}

// The parse is tested first because the later tests dereference it. Settings must equal the
// server's exactly, so a record with a higher memory cost is refused just like one with a lower
// cost.
bool is_server_record(std::string_view record) {
  const std::optional<PhcRecord> parsed = parse_phc_record(record);
  return parsed && parsed->variant == Argon2_id && parsed->version == password_argon2_version &&
         parsed->memory_kib == password_memory_kib && parsed->passes == password_passes &&
         parsed->lanes == password_lanes && parsed->salt.size() == password_salt_bytes &&
         parsed->hash.size() == password_tag_bytes && parsed->key_id.empty() && parsed->associated_data.empty() &&
         is_usable_record(record);
}

std::variant<ControlRequest, std::string> parse_control_request(std::string_view line) {
  const std::optional<boost::json::object> object = json_object_of(line);
  if (!object) return std::string("not a request: one JSON object a line");
  const boost::json::string* op = string_member(*object, "op");
  if (op == nullptr) return std::string("no \"op\" in the request");
  ControlRequest request;
  std::size_t members = 2;  // op and user
  if (*op == delete_op) {
    request.op = ControlOp::remove;
  } else if (*op == set_password_op) {
    request.op = ControlOp::set_password;
    const boost::json::string* record = string_member(*object, "record");
    if (record == nullptr || !is_server_record(*record)) {
      return std::string("set-password needs \"record\", an Argon2id record of the server's settings");
    }
    request.record = std::string(*record);
    ++members;
  } else {
    return std::string("unknown op; this server knows delete and set-password");
  }
  const boost::json::string* user = string_member(*object, "user");
  if (user == nullptr || name_problem(*user)) return std::string("\"user\" must be a name signup could make");
  request.user = std::string(*user);
  // The expected members have been found by now, so a larger size means extra ones. A delete that
  // carries a record has 3 members against the expected 2 and is refused.
  if (object->size() != members) return std::string("unknown members in the request");
  return request;
}

std::string control_request_line(const ControlRequest& request) {
  std::string line = "{\"op\":";
  append_json_string(line, request.op == ControlOp::remove ? delete_op : set_password_op);
  line += ",\"user\":";
  append_json_string(line, request.user);
  // A record left in a remove request is not written, since the parser would count it as an
  // unknown member.
  if (request.op == ControlOp::set_password) {
    line += ",\"record\":";
    append_json_string(line, request.record);
  }
  line += "}\n";
  return line;
}

std::string control_reply_line(const ControlReply& reply) {
  std::string line = reply.ok ? "{\"ok\":true,\"message\":" : "{\"ok\":false,\"error\":";
  append_json_string(line, reply.text);
  line += "}\n";
  return line;
}

std::optional<ControlReply> parse_control_reply(std::string_view line) {
  const std::optional<boost::json::object> object = json_object_of(line);
  if (!object) return std::nullopt;
  const boost::json::value* ok = object->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return std::nullopt;
  // The flag chooses the text's key, so {"ok":true} with only an "error" is no reply. Other
  // members are ignored here, unlike in a request.
  const boost::json::string* text = string_member(*object, ok->get_bool() ? "message" : "error");
  if (text == nullptr) return std::nullopt;
  return ControlReply{ok->get_bool(), std::string(*text)};
}

}  // namespace strov
