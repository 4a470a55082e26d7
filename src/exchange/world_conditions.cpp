/*
 * Turns the two conditional headers into parsed tag lists, keeping an absent header distinct from
 * an empty one.
 */
#include "exchange/world_conditions.h"

namespace strov {
namespace {

namespace http = boost::beast::http;

std::optional<TagList> tag_list(const RequestHead& head, http::field name) {
  auto [first, last] = head.header.equal_range(name);
  if (first == last) return std::nullopt;
  std::string fields;
  for (auto field = first; field != last; ++field) {
    // Fields "a" and "b" are parsed as "a","b"; the comma keeps neighbouring tags apart.
    if (!fields.empty()) fields.push_back(',');
    fields.append(field->value());
  }
  return parse_tag_list(fields);
}

}  // namespace

WorldConditions world_conditions(const RequestHead& head) {
  return {tag_list(head, http::field::if_match), tag_list(head, http::field::if_none_match)};
}

}  // namespace strov
