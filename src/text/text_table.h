// The in-memory tables (accounts, sessions, rate counts) are hash tables keyed
// by text compared byte for byte; this lets them be searched with a
// string_view without building a std::string per lookup.

#ifndef STROV_TEXT_TEXT_TABLE_H_
#define STROV_TEXT_TEXT_TABLE_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace strov {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using TextTable = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

}  // namespace strov

#endif  // STROV_TEXT_TEXT_TABLE_H_
