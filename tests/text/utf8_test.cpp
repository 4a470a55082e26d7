/*
 * Checks UTF-8 validation, the length of a leading multibyte character and the search for a
 * cut-short tail. Two tables of boundary sequences feed several tests, which place them at many
 * offsets, split them and put text behind them. An encoder and a plain decoder written here give
 * expected verdicts independently of the tested functions, for each code point and for a large set
 * of short byte strings.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace strov::test {
namespace {

// The bytes are a std::string so that they can hold a NUL; that entry is built by count, because a
// literal "\0" would convert to an empty string.
struct Sequence {
  const char* name;
  std::string bytes;
};

// Each boundary RFC 3629 draws, from both sides.
const std::vector<Sequence> well_formed = {
    {"empty", ""},
    {"NUL", std::string(1, '\0')},
    {"DEL U+007F", "\x7f"},
    {"U+0080", "\xc2\x80"},
    {"U+07FF", "\xdf\xbf"},
    {"U+0800", "\xe0\xa0\x80"},
    {"U+D7FF", "\xed\x9f\xbf"},
    {"U+E000", "\xee\x80\x80"},
    {"U+FFFF", "\xef\xbf\xbf"},
    {"U+10000", "\xf0\x90\x80\x80"},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf"},
    {"mixed text", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80!"},
};

// Each entry must be ill-formed in its very first character, since the sequence length test
// expects 0 for it. An entry such as C3 A9 FF would give 2 there.
const std::vector<Sequence> ill_formed = {
    {"overlong 2-byte NUL", "\xc0\x80"},
    {"overlong 2-byte U+007F", "\xc1\xbf"},
    {"overlong 3-byte U+0000", "\xe0\x80\x80"},
    {"overlong 3-byte U+07FF", "\xe0\x9f\xbf"},
    {"overlong 4-byte U+0000", "\xf0\x80\x80\x80"},
    {"overlong 4-byte U+FFFF", "\xf0\x8f\xbf\xbf"},
    {"surrogate U+D800", "\xed\xa0\x80"},
    {"surrogate U+DFFF", "\xed\xbf\xbf"},
    {"U+110000", "\xf4\x90\x80\x80"},
    {"lead F5", "\xf5\x80\x80\x80"},
    {"byte FE", "\xfe"},
    {"byte FF", "\xff"},
    {"stray continuation 80", "\x80"},
    {"stray continuation BF", "\xbf"},
    {"2-byte cut short", "\xc3"},
    {"3-byte cut short", "\xe2\x82"},
    {"4-byte cut short", "\xf0\x9f\x98"},
    {"ASCII in place of a continuation", "\xc3\x41"},
    {"lead in place of a continuation", "\xe2\xc2\xa1"},
    {"last continuation missing", "\xf0\x9f\x98\x41"},
};

// Surrounds a sequence with ASCII so that it lands at every offset modulo 8
// and behind a whole ASCII word, where the word-at-a-time scan runs.
template <typename Check>
void at_every_placement(const std::string& bytes, Check check) {
  // With 17 bytes before, the sequence starts at offset 1 of the third eight-byte word, behind two
  // whole ASCII words. With none after, it ends the text; with 8 or 9, a whole word can follow it.
  for (std::size_t before = 0; before <= 17; ++before) {
    for (std::size_t after = 0; after <= 9; ++after) {
      SCOPED_TRACE(testing::Message() << before << " ASCII bytes before, "
                                      << after << " after");
      check(std::string(before, 'a') + bytes + std::string(after, 'z'));
    }
  }
}

TEST(Utf8, AcceptsWellFormedSequencesAtEveryPlacement) {
  for (const Sequence& sequence : well_formed) {
    SCOPED_TRACE(sequence.name);
    at_every_placement(sequence.bytes, [](const std::string& text) {
      EXPECT_TRUE(is_valid_utf8(text));
    });
  }
}

TEST(Utf8, RefusesIllFormedSequencesAtEveryPlacement) {
  for (const Sequence& sequence : ill_formed) {
    SCOPED_TRACE(sequence.name);
    // The filler keeps cut-short entries ill-formed: 'z' is 0x7A, outside the continuation range
    // 80 to BF.
    at_every_placement(sequence.bytes, [](const std::string& text) {
      EXPECT_FALSE(is_valid_utf8(text));
    });
    // A well-formed character before the bad one must not hide it.
    EXPECT_FALSE(is_valid_utf8("\xc3\xa9" + sequence.bytes));
  }
}

// A result of 0 does not by itself mean ill-formed: empty text and a leading ASCII character give
// it too. Bytes behind the first character do not count, so a lone C3 after a four-byte character
// still leaves 4.
TEST(Utf8, SequenceLengthCountsOnlyTheLeadingCharacter) {
  EXPECT_EQ(multibyte_sequence_length(""), 0u);
  EXPECT_EQ(multibyte_sequence_length("a\xc3\xa9"), 0u);
  EXPECT_EQ(multibyte_sequence_length("\xc3\xa9z"), 2u);
  EXPECT_EQ(multibyte_sequence_length("\xe2\x82\xac\xe2\x82\xac"), 3u);
  EXPECT_EQ(multibyte_sequence_length("\xf4\x8f\xbf\xbf\xc3"), 4u);
  for (const Sequence& sequence : ill_formed) {
    SCOPED_TRACE(sequence.name);
    // The padding makes the text long enough for any sequence, so the 0 must come from the bytes
    // and not from the text ending early.
    EXPECT_EQ(multibyte_sequence_length(sequence.bytes + "zzzz"), 0u);
  }
}

// A view that stops inside a character must be judged on the view alone,
// even when the bytes after it would complete the character.
TEST(Utf8, JudgesOnlyTheBytesInTheView) {
  for (const std::string character :
       {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    // These put the character at the start, right behind one whole word, and at offset 5 of the
    // second word, where three bytes of a four-byte character end exactly at byte 16.
    for (const std::size_t ascii : {0, 8, 13}) {
      const std::string text = std::string(ascii, 'a') + character;
      for (std::size_t cut = ascii + 1; cut < text.size(); ++cut) {
        // The view shares the storage of `text`, so the bytes that complete the character really
        // do lie just behind its end.
        const std::string_view view = std::string_view(text).substr(0, cut);
        SCOPED_TRACE(testing::PrintToString(std::string(view)));
        EXPECT_FALSE(is_valid_utf8(view));
        EXPECT_EQ(multibyte_sequence_length(view.substr(ascii)), 0u);
      }
    }
  }
}

// The shortest encoding of `code_point`, the surrogates included (which
// makes their ill-formed three-byte forms).
std::string encode(std::uint32_t code_point) {
  std::string out;
  const auto put = [&](std::uint32_t byte) { out += static_cast<char>(byte); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    // Shifts bind tighter than | and &. U+00E9 gives C3 A9: E9 >> 6 is 3, and E9 & 3F is 29.
    put(0xC0 | code_point >> 6);
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+D800 comes out as ED A0 80, the same bytes as its entry in the ill-formed table.
    put(0xE0 | code_point >> 12);
    put(0x80 | (code_point >> 6 & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | code_point >> 18);
    put(0x80 | (code_point >> 12 & 0x3F));
    put(0x80 | (code_point >> 6 & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
  return out;
}

TEST(Utf8, AcceptsEveryScalarValueAndRefusesEverySurrogate) {
  for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // Equality is the failure: either a surrogate was accepted or a scalar value was refused.
    // Reporting only failures keeps over a million rounds cheap.
    if (is_valid_utf8(encode(code_point)) == surrogate) {
      ADD_FAILURE() << "wrong verdict for U+" << std::hex << code_point;
    }
  }
}

// A decoder written the plain way: gather the payload bits, then insist on
// continuation bytes, the shortest form and a scalar value.
bool reference_is_valid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a lead byte would be negative without the cast and pass for ASCII
    // below.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code_point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // C0 and C1 are let through as leads here, and F5 to F7 further down; the range check at the
      // end refuses them. C1 BF decodes to 7F, below 80, and F5 80 80 80 to 140000, above 10FFFF.
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      // Left here are stray continuation bytes, 80 to BF, and F8 to FF.
      return false;
    }
    // Must come before the loop, which reads up to text[i + length - 1].
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = code_point << 6 | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. The first two slots
    // are fillers, as length is 2 to 4 here.
    const std::uint32_t shortest_from[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < shortest_from[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

TEST(Utf8, AgreesWithReferenceDecoderOnShortByteStrings) {
  // All two-byte strings, and three- and four-byte strings whose later
  // bytes sit at the edges of the continuation range.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
  std::vector<std::string> texts;
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      // Braces make a string of these two characters; parentheses would take the first as a count.
      const std::string pair{static_cast<char>(first),
                             static_cast<char>(second)};
      texts.push_back(pair);
      // A lead below E0 takes at most two bytes, so longer strings are built only from E0 up, and
      // four-byte ones only from F0. That keeps the set to some 750,000 strings.
      if (first < 0xE0) continue;
      for (unsigned char third : edges) {
        texts.push_back(pair + static_cast<char>(third));
        if (first < 0xF0) continue;
        for (unsigned char fourth : edges) {
          texts.push_back(pair + static_cast<char>(third) +
                          static_cast<char>(fourth));
        }
      }
    }
  }
  int mismatches = 0;
  for (const std::string& text : texts) {
    // The count goes up on each difference, but only the first ten are printed.
    if (is_valid_utf8(text) != reference_is_valid(text) && ++mismatches <= 10) {
      ADD_FAILURE() << "verdicts differ on " << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A text checked in two pieces, split at `split`, the way a file is checked
// as it is read: the cut-short tail of the first piece goes before the second.
bool valid_in_two_pieces(const std::string& text, std::size_t split) {
  const std::string_view first = std::string_view(text).substr(0, split);
  const std::size_t held_back = cut_short_tail(first);
  // A character has at most four bytes, so an unfinished one has at most three.
  EXPECT_LE(held_back, 3u);
  if (!is_valid_utf8(first.substr(0, first.size() - held_back))) return false;
  // Starts at the first byte held back. For E2 82 AC split at 2, both bytes are held back, the
  // first piece is checked as empty, and the second is the whole character.
  return is_valid_utf8(std::string_view(text).substr(split - held_back));
}

TEST(Utf8, CheckingInPiecesAgreesWithCheckingWhole) {
  std::vector<Sequence> all = well_formed;
  all.insert(all.end(), ill_formed.begin(), ill_formed.end());
  // Split after six bytes, only the two of the second character may be held back, not the finished
  // one before them.
  all.push_back({"two 4-byte characters", "\xf0\x9f\x98\x80\xf0\x9f\x98\x81"});
  for (const Sequence& sequence : all) {
    SCOPED_TRACE(sequence.name);
    at_every_placement(sequence.bytes, [](const std::string& text) {
      // Both ends are included, so either piece may be empty. A text ending in a lone C3, split at
      // its end, passes the first check and is refused by the second.
      for (std::size_t split = 0; split <= text.size(); ++split) {
        EXPECT_EQ(valid_in_two_pieces(text, split), is_valid_utf8(text)) << "split at " << split;
      }
    });
  }
}

// Ending in a continuation byte is not enough to be held back: C3 A9 is complete and gives 0,
// while E2 82 lacks its third byte and gives 2.
TEST(Utf8, CutShortTailHoldsBackOnlyAnUnfinishedSequence) {
  const struct {
    std::string bytes;
    std::size_t tail;
  } cases[] = {
      {"", 0},          {"abc", 0},         {"\xc3", 1},          {"a\xc3\xa9", 0},
      {"\xe2\x82", 2},  {"\xe2\x82\xac", 0}, {"\xf0\x9f\x98", 3}, {"\xf0\x9f\x98\x80", 0},
      {"\x80\x80\x80", 0},  // no lead within reach: nothing to finish
  };
  for (const auto& c : cases) EXPECT_EQ(cut_short_tail(c.bytes), c.tail) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace strov::test
