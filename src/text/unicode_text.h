// Unicode-aware text helpers, backed by ICU: the server trims and lower-cases
// user-facing text by the Unicode rules, not ASCII-only ones, so that names
// typed with exotic spaces or look-alike letters land on one canonical form.

#ifndef STROV_TEXT_UNICODE_TEXT_H_
#define STROV_TEXT_UNICODE_TEXT_H_

#include <string>
#include <string_view>

namespace strov {

// `text` without the characters of the Unicode White_Space property at either
// end (space, tab, LF, VT, FF, CR, U+0085, U+00A0, U+3000, ...). `text` is
// UTF-8; a byte sequence that is not well-formed UTF-8 counts as a non-space
// character, so such text is trimmed only up to it.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of UTF-8 `text` with no language
// tailoring: "ALICE" -> "alice", U+212A KELVIN SIGN -> "k", U+0130 -> "i" +
// U+0307. The result may be longer than the input.
std::string to_lower_full(std::string_view text);

}  // namespace strov

#endif  // STROV_TEXT_UNICODE_TEXT_H_
