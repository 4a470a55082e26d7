// ASCII-only comparisons, trimming and splitting, as HTTP header field names,
// tokens and lists are read (the Cookie header among them).

#ifndef STROV_TEXT_ASCII_TEXT_H_
#define STROV_TEXT_ASCII_TEXT_H_

#include <string_view>
#include <vector>

namespace strov {

// Equal without regard to ASCII letter case, as field names and most tokens
// compare.
bool iequals_ascii(std::string_view a, std::string_view b);

// `value` without the optional white space (spaces and tabs) around it.
std::string_view trim_ows(std::string_view value);

// The pieces of `text` between its `separator`s, empty ones included: one
// piece for a text without a separator, n + 1 for n separators.
std::vector<std::string_view> split_at(std::string_view text, char separator);

}  // namespace strov

#endif  // STROV_TEXT_ASCII_TEXT_H_
