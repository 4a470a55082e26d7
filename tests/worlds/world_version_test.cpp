/*
 * Checks how world tags are derived from bytes and how a stored tag is weighed against the tag
 * lists of conditional HTTP requests. The first test uses the digest of "abc" as the common
 * reference for one-shot hashing, piecewise hashing, quoting and raw-byte input. The second parses
 * each field value once and puts the same list to both the save check and the read check, with and
 * without a stored tag.
 */
#include "worlds/world_version.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

TEST(WorldVersion, IsTheSha256PrefixOfTheBytesWholeOrInPieces) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(world_tag_of("abc").text(), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(entity_tag(world_tag_of("abc")), "\"ba7816bf8f01cfea414140de5dae2223\"");
  WorldTagBuilder pieces;
  pieces.add("a");
  // An empty piece must leave the digest unchanged.
  pieces.add("");
  pieces.add("bc");
  EXPECT_EQ(pieces.finish(), world_tag_of("abc"));
  EXPECT_NE(world_tag_of("{\"a\":1}"), world_tag_of("{\"a\":2}"));
  EXPECT_NE(world_tag_of(""), world_tag_of(" "));

  const std::string raw("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23", 16);
  // Stops the test on failure, since the next check dereferences the result.
  ASSERT_TRUE(world_tag_from_bytes(raw));
  EXPECT_EQ(*world_tag_from_bytes(raw), world_tag_of("abc"));
  // Dropping one byte leaves 15, and a tag needs all 16.
  EXPECT_FALSE(world_tag_from_bytes(raw.substr(1)));
}

TEST(WorldVersion, ListsAreWeighedByStrongMatchForSavesAndWeakForReads) {
  const WorldTag stored = world_tag_of("abc");
  const std::string tag(stored.text());
  struct Case {
    std::string fields;
    // Strong comparison rejects a W/ tag, so that row alone has differing results.
    bool save_passes;   // If-Match
    bool read_unchanged;  // If-None-Match
  };
  // The last row quotes 31 of the 32 digits: a well-formed prefix must not match.
  const Case cases[] = {
      {in_quotes(tag), true, true},
      {joined({" ", in_quotes(tag), " "}), true, true},
      {joined({"W/", in_quotes(tag)}), false, true},
      {joined({"\"other\", ", in_quotes(tag)}), true, true},
      {joined({"\"other\",", in_quotes(tag)}), true, true},
      {"\"other\"", false, false},
      {"*", true, true},
      {"", false, false},
      {tag, false, false},                        // unquoted
      {joined({"\"", tag}), false, false},                 // unterminated
      {joined({in_quotes(tag), "x"}), false, false},         // trailing garbage in the member
      {joined({"garbage, ", in_quotes(tag)}), true, true},   // a bad member spoils only itself
      {joined({"\"a,b\", ", in_quotes(tag)}), true, true},   // a comma inside a tag
      {in_quotes(tag.substr(0, 31)), false, false},
  };
  for (const Case& c : cases) {
    const TagList list = parse_tag_list(c.fields);
    EXPECT_EQ(if_match_passes(list, stored), c.save_passes) << c.fields;
    EXPECT_EQ(holds_stored_version(list, stored), c.read_unchanged) << c.fields;
    // Without a stored world nothing matches, "*" included.
    EXPECT_FALSE(if_match_passes(list, std::nullopt)) << c.fields;
    EXPECT_FALSE(holds_stored_version(list, std::nullopt)) << c.fields;
  }
}

}  // namespace
}  // namespace strov
