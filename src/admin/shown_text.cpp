/*
 * Rewrites arbitrary bytes as printable ASCII in two notations. shown_name goes byte by byte and
 * knows nothing of UTF-8, while append_ascii_json_string decodes whole characters with
 * code_point_of and writes them as UTF-16 units through append_u_escape.
 */
#include "admin/shown_text.h"

#include <cstdint>

#include "text/utf8.h"

namespace strov {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  // Four shifts give exactly four digits, so 0x1f becomes 001f; bits of `unit` above the sixteenth
  // would be lost.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex_digits[(unit >> shift) & 0xF]);
}

// The code point of the well-formed sequence of `length` bytes at `bytes`.
std::uint32_t code_point_of(std::string_view bytes, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  // The mask strips the length marker, leaving 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
  // starts as 2, then becomes 0x82 and 0x20AC.
  std::uint32_t point = byte(0) & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) point = (point << 6) | (byte(i) & 0x3F);
  return point;
}

}  // namespace

std::string shown_name(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash keeps a name that spells out \x41 distinct: it becomes \x5cx41.
    if (byte > 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(hex_digits[byte >> 4]);
      shown.push_back(hex_digits[byte & 0xF]);
    }
  }
  return shown;
}

void append_ascii_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t taken = 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte >= 0x20 && byte < 0x7F) {
          out.push_back(static_cast<char>(byte));
        } else if (byte < 0x80) {
          append_u_escape(out, byte);
        } else if (const std::size_t length = multibyte_sequence_length(text); length == 0) {
          // `taken` stays 1, so only this byte is given up and the next is tried afresh.
          append_u_escape(out, 0xFFFD);
        } else {
          taken = length;
          const std::uint32_t point = code_point_of(text, length);
          if (point < 0x10000) {
            append_u_escape(out, point);
          } else {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D and low ten bits 0x200 give d83d and
            // de00.
            append_u_escape(out, 0xD800 + ((point - 0x10000) >> 10));
            append_u_escape(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
          }
        }
    }
    text.remove_prefix(taken);
  }
  out.push_back('"');
}

}  // namespace strov
