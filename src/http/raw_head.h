// What can still be read of a request head that did not parse (too large,
// malformed, another HTTP version), so that the layer's refusal of it can
// carry the lines a reply to that request would: a browser hands a page the
// refusal only with them.

#ifndef STROV_HTTP_RAW_HEAD_H_
#define STROV_HTTP_RAW_HEAD_H_

#include <string_view>
#include <vector>

namespace strov {

// The values of the Origin fields among the complete header lines of `bytes`
// (a head or a part of one as it arrived: the request line first when
// `from_request_line`, then fields, perhaps cut short), in order, white
// space trimmed. Names compare without regard to case; a line cut off by the
// end of `bytes`, a folded line and anything past the blank line that ends
// the head are not read.
std::vector<std::string_view> origin_fields_in(std::string_view bytes, bool from_request_line = true);

}  // namespace strov

#endif  // STROV_HTTP_RAW_HEAD_H_
