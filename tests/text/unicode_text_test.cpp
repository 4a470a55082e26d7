#include "text/unicode_text.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"alice", "alice"},
      {" \t\n\v\f\ralice\r\n", "alice"},
      {"\xC2\xA0" "alice" "\xE3\x80\x80", "alice"},        // no-break space, ideographic space
      {"\xC2\x85" "a b" "\xE2\x80\xA8", "a b"},            // NEL, line separator; inner space kept
      {"\xE2\x80\x8B" "alice", "\xE2\x80\x8B" "alice"},    // zero-width space is not white space
      {"\x1F" "alice", "\x1F" "alice"},                    // nor is the unit separator
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},                                  // an ill-formed byte stops the trim
      {" \xC2", "\xC2"},                                   // as does a cut-short sequence
  };
  for (auto [input, trimmed] : cases) EXPECT_EQ(trim_white_space(input), trimmed) << input;
}

TEST(UnicodeTextTest, LowerCasesByTheFullMappingWithoutLanguageRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ALICE_01-x", "alice_01-x"},
      {"\xE2\x84\xAA" "ELVIN", "kelvin"},     // U+212A KELVIN SIGN -> k
      {"I", "i"},                               // not the Turkish dotless i
      {"\xC4\xB0", "i\xCC\x87"},               // U+0130 -> i + U+0307: longer than the input
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"", ""},
  };
  for (auto [input, lowered] : cases) EXPECT_EQ(to_lower_full(input), lowered) << input;
}

}  // namespace
}  // namespace strov
