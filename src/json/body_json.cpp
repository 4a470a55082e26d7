/*
 * Parses through the error_code overload of Boost.JSON, so malformed or too deeply nested text
 * yields null instead of a parse exception.
 */
#include "json/body_json.h"

#include <boost/json/parse.hpp>

#include "json/json_check.h"

namespace strov {

boost::json::value parse_body_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = max_json_nesting;
  boost::json::error_code error;
  boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return nullptr;
  return value;
}

}  // namespace strov
