// Acceptance check for JSON request bodies. The server stores and returns a
// body byte for byte, so it only needs to know whether the body is
// acceptable; this validates in one pass without building a document tree,
// without recursion and without allocating. Its verdict matches the JSON
// library's full parse with the same nesting limit, including the library's
// few departures from the bare grammar (see json_check.cpp).

#ifndef STROV_JSON_JSON_CHECK_H_
#define STROV_JSON_JSON_CHECK_H_

#include <string_view>

namespace strov {

inline constexpr int max_json_nesting = 127;

// True when `text` is exactly one JSON value (RFC 8259), optionally
// surrounded by JSON white space (space, tab, LF, CR), with arrays and objects
// nested at most 127 levels (the outermost counts as one). Strings must hold
// well-formed UTF-8 and properly paired surrogate escapes.
bool is_one_json_value(std::string_view text);

}  // namespace strov

#endif  // STROV_JSON_JSON_CHECK_H_
