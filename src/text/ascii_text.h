// ASCII-only comparisons and trimming, as HTTP header field names and tokens
// are read (the Cookie header among them).

#ifndef STROV_TEXT_ASCII_TEXT_H_
#define STROV_TEXT_ASCII_TEXT_H_

#include <string_view>

namespace strov {

// Equal without regard to ASCII letter case, as field names and most tokens
// compare.
bool iequals_ascii(std::string_view a, std::string_view b);

// `value` without the optional white space (spaces and tabs) around it.
std::string_view trim_ows(std::string_view value);

}  // namespace strov

#endif  // STROV_TEXT_ASCII_TEXT_H_
