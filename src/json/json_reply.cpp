/*
 * Turns reply members into JSON text: serialize_json_object walks the map and passes names and
 * text values through append_json_string, where the escaping is done.
 */
#include "json/json_reply.h"

namespace strov {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Where plain char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the
    // control-character test below; the unsigned copy prevents that.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string serialize_json_object(const JsonObject& object) {
  std::string out = "{";
  for (const auto& [name, value] : object) {
    // The opening brace is already in `out`, so a size above 1 means a member precedes this one.
    if (out.size() > 1) out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
    if (const auto* text = std::get_if<std::string>(&value)) {
      append_json_string(out, *text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out.append(*flag ? "true" : "false");
    } else {
      // std::get throws on any other alternative, so a type added to JsonValue needs its own
      // branch above.
      out.append(std::to_string(std::get<std::uint64_t>(value)));
    }
  }
  out.push_back('}');
  return out;
}

JsonReply error_reply(std::uint16_t status, std::string_view message) {
  JsonReply reply;
  reply.status = status;
  reply.body.insert_or_assign("error", std::string(message));
  return reply;
}

}  // namespace strov
