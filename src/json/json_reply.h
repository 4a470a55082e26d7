// Every answer the server gives is JSON. Handlers return it as a JsonReply, a
// plain value (status, members, at most one extra header) that knows nothing
// of connections; the request thread turns it into bytes.

#ifndef STROV_JSON_JSON_REPLY_H_
#define STROV_JSON_JSON_REPLY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace strov {

// The kinds of value replies hold: text, true, and non-negative integers.
using JsonValue = std::variant<std::string, bool, std::uint64_t>;

// Members in ascending byte order of their names, whatever the order of
// insertion; inserting a present name replaces its value.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// A header sent after the standard ones.
struct ReplyHeader {
  std::string name;
  std::string value;
};

struct JsonReply {
  std::uint16_t status = 200;
  JsonObject body;
  std::optional<ReplyHeader> extra_header;  // "Set-Cookie", or "Retry-After" on a 429 or 503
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

}  // namespace strov

#endif  // STROV_JSON_JSON_REPLY_H_
