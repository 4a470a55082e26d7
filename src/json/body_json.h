// The parse of a request body into a JSON value, for the routes that need its
// members (signup and login). A body that is only stored is checked with
// is_one_json_value instead, which builds no tree.

#ifndef STROV_JSON_BODY_JSON_H_
#define STROV_JSON_BODY_JSON_H_

#include <boost/json/value.hpp>
#include <string_view>

namespace strov {

// `text` parsed as one JSON value nested at most 127 levels; JSON null when it
// does not parse (empty text included), so callers see absent members either way.
boost::json::value parse_body_json(std::string_view text);

}  // namespace strov

#endif  // STROV_JSON_BODY_JSON_H_
