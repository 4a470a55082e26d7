// UTF-8 well-formedness (RFC 3629), shared by the request body reader and the
// JSON checker. Both run on every request body of up to 4 MiB, so the common
// all-ASCII case is checked eight bytes at a time.

#ifndef STROV_TEXT_UTF8_H_
#define STROV_TEXT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace strov {

// Length (2, 3 or 4) of the well-formed multi-byte sequence at the start of
// `bytes`; 0 when `bytes` is empty, starts with an ASCII byte, or starts with
// an ill-formed or cut-short sequence (overlong form, surrogate, above
// U+10FFFF, stray continuation byte). Inline because the JSON checker calls it
// for every non-ASCII character inside its strings.
inline std::size_t multibyte_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length;
  // Allowed range of the second byte; the later ones are always 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0xC2) {
    return 0;  // ASCII, continuation byte, or overlong 2-byte lead C0/C1
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..DFFF
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..DFFF), nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// How many bytes at the end of `bytes` (0 to 3) begin a multi-byte sequence
// that the end cuts short: what a check of text read in pieces holds back
// and puts before the next piece.
std::size_t cut_short_tail(std::string_view bytes);

}  // namespace strov

#endif  // STROV_TEXT_UTF8_H_
