// Unpadded standard Base64 (A-Z a-z 0-9 + /), the encoding of the salt, hash
// and binary parameters inside a password record.

#ifndef STROV_ACCOUNTS_BASE64_H_
#define STROV_ACCOUNTS_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace strov {

// The encoding of `bytes`: four characters per three bytes, a shorter last
// group of two or three characters, never "=".
std::string encode_base64(std::string_view bytes);

// The bytes `text` encodes, or none when it is not exactly what
// encode_base64 would write: "=" padding, white space, characters outside
// the alphabet, a length of 4k+1, or non-zero unused bits in the last
// character are all refused, so every byte string has a single encoding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace strov

#endif  // STROV_ACCOUNTS_BASE64_H_
