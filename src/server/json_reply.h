// Every answer the server gives is JSON, built as a JsonReply and sent through
// send_json_reply; the one exception, a stored document sent verbatim, is
// made by json_text_response.

#ifndef STROV_SERVER_JSON_REPLY_H_
#define STROV_SERVER_JSON_REPLY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http_response.h"
#include "server/request.h"

namespace strov {

// The kinds of value replies hold: text, true, and non-negative integers.
using JsonValue = std::variant<std::string, bool, std::uint64_t>;

// Members in ascending byte order of their names, whatever the order of
// insertion; inserting a present name replaces its value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

struct JsonReply {
  std::uint16_t status = 200;
  JsonObject body;
  std::optional<HeaderField> extra_header;  // only ever "Set-Cookie"
};

inline constexpr std::string_view json_content_type = "application/json";

// Compact JSON: no white space outside strings, members in map order.
std::string serialize_json_object(const JsonObject& object);

// Appends `text` as a JSON string: '"' and '\' escaped with a backslash,
// \b \t \n \f \r as such, other controls below 0x20 as \u00xx (lower-case
// hex); everything else, '/' and non-ASCII included, as its own bytes.
void append_json_string(std::string& out, std::string_view text);

// The error body {"error": message} with `status` and no extra header.
JsonReply error_reply(std::uint16_t status, std::string_view message);

void send_json_reply(Request request, const JsonReply& reply);

// The reply send_json_reply sends, for a reply made off the main thread (see
// respond_with).
Response json_response(const JsonReply& reply);

// `text` verbatim as a 200 reply with the JSON content type.
Response json_text_response(std::string text);

}  // namespace strov

#endif  // STROV_SERVER_JSON_REPLY_H_
