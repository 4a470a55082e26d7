// The JSON check must agree with the JSON library's full parse, at the same
// nesting limit, on every input: a world it accepts is one the library reads,
// and the other way round.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::json::parse_options options;
  options.max_depth = strov::max_json_nesting;
  boost::json::error_code error;
  boost::json::parse(text, error, {}, options);
  if (strov::is_one_json_value(text) != !error) std::abort();
  return 0;
}
