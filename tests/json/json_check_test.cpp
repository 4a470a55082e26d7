/*
 * Holds is_one_json_value to the verdicts of a full Boost.JSON parse under the same nesting limit.
 * Tables of hand-written texts go through expect_verdicts, which checks both parsers against the
 * expected answer, so a change in the library shows up apart from a change in the checker. Cut
 * documents, generated exponents and seeded random edits are compared with the library instead.
 * Many texts are first placed at the end of a GuardedBuffer, where an over-read crashes the test.
 */
#include "json/json_check.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace strov::test {
namespace {

// The full parse the checker must agree with.
bool library_accepts(std::string_view text) {
  // Boost.JSON stops at 32 levels by default, so without this limit the documents of up to 127
  // levels would count as disagreements.
  boost::json::parse_options options;
  options.max_depth = max_json_nesting;
  boost::system::error_code error;
  boost::json::parse(text, error, boost::json::storage_ptr(), options);
  return !error.failed();
}

// Keeps failure messages readable: bytes outside printable ASCII become hex, so 0xC3 is written
// \xc3 (high half 12, low half 3), and only the first 120 bytes are shown.
std::string printable(std::string_view text) {
  std::string out;
  // The unsigned type matters: a signed char of 0x80 or more would be negative and would index hex
  // out of range.
  for (unsigned char c : text.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (text.size() > 120) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Memory that ends at an inaccessible page. A text placed at its end turns
// any read past the text into a crash instead of a silent pass.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t capacity) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages and always leaves at least one: with 4096-byte pages a capacity of
    // 0 or 64 gives 4096, and 4096 gives 8192.
    usable_ = (capacity + page) / page * page;
    size_ = usable_ + page;
    void* memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(memory);
    if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
      // The destructor does not run for an object whose constructor throws, so the mapping has to
      // be released here.
      munmap(base_, size_);
      throw std::runtime_error("mprotect failed");
    }
  }
  ~GuardedBuffer() { munmap(base_, size_); }
  // A copy would hold the same base_ and unmap it a second time.
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Copies `text` to the end of the buffer; valid until the next call.
  std::string_view place(std::string_view text) {
    if (text.size() > usable_) throw std::length_error("text too long");
    // The last byte of the text lies right before the guard page: with 4096 usable bytes, a 5-byte
    // text starts at offset 4091. An empty text starts on the guard page itself, so reading even
    // its first byte crashes.
    char* start = base_ + usable_ - text.size();
    std::memcpy(start, text.data(), text.size());
    return {start, text.size()};
  }

 private:
  char* base_;
  std::size_t usable_;
  std::size_t size_;
};

// One text and the verdict both parsers must give for it.
struct Case {
  std::string text;
  bool accepted;
};

// Checks the checker's verdict and the library's against the expected one,
// so every table also records where the library stands.
void expect_verdicts(const std::vector<Case>& cases) {
  std::size_t longest = 0;
  for (const Case& c : cases) longest = std::max(longest, c.text.size());
  // One buffer sized for the longest text serves every case; each view is used up before the next
  // place() overwrites it.
  GuardedBuffer guarded(longest);
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(is_one_json_value(guarded.place(c.text)), c.accepted);
    EXPECT_EQ(library_accepts(c.text), c.accepted) << "library disagrees";
  }
}

// An inner scalar adds no level: nested_arrays(2, "1") is [[1]], two levels deep.
std::string nested_arrays(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string nested_objects(int levels) {
  std::string open, close;
  // Starts at 1 because the innermost {} is itself a level: three levels give {"k":{"k":{}}}.
  for (int i = 1; i < levels; ++i) {
    open += "{\"k\":";
    close += "}";
  }
  return open + "{}" + close;
}

// Arrays and objects in turn, the outermost an array.
std::string nested_mixed(int levels) {
  // Closers are put in front of the earlier ones, since containers close in reverse order: three
  // levels open as [{"k":[ and close as ]}].
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close = "]" + close;
    } else {
      open += "{\"k\":";
      close = "}" + close;
    }
  }
  return open + close;
}

// The last two rows fix that an empty name and a repeated name are both accepted: the verdict is
// about grammar, not about whether names are unique.
TEST(JsonCheck, AcceptsEveryValueType) {
  expect_verdicts({
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-12.5e3", true},
      {"\"\"", true},
      {"\"text\"", true},
      {"[]", true},
      {"{}", true},
      {"[1,\"a\",null,true,false,{},[]]", true},
      {"{\"a\":1,\"b\":[2,{\"c\":null}],\"\":{}}", true},
      {"{\"a\":1,\"a\":2}", true},
  });
}

// An empty text is refused because one value is required. Literals are case-sensitive, and the
// JavaScript words NaN, Infinity and undefined are not JSON.
TEST(JsonCheck, RefusesBrokenStructure) {
  expect_verdicts({
      {"", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1,,2]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[1:2]", false},
      {"{\"a\":1 \"b\":2}", false},
      {"[}", false},
      {"{]", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"NULL", false},
      {"NaN", false},
      {"Infinity", false},
      {"-Infinity", false},
      {"undefined", false},
  });
}

// Rows with a zero byte pass an explicit length, as a plain literal would end at that byte and
// test a shorter text. The no-break space is split from the "1" because a hex escape would
// otherwise take the digit in.
TEST(JsonCheck, AllowsOnlyJsonWhiteSpaceAroundTokens) {
  expect_verdicts({
      {" \t\r\n1\n\r\t ", true},
      {"[ 1 , 2 ]", true},
      {"{ \"a\" : 1 , \"b\" : [ ] }", true},
      {"\n[\n\t{\r\n}\n]\n", true},
      {" \t\r\n", false},
      {"\f1", false},
      {"\v1", false},
      {"[1\f]", false},
      {"\xc2\xa0" "1", false},  // no-break space
      {std::string("1\0", 2), false},
      {std::string("\0 1", 3), false},
      {std::string("[1,\0 2]", 7), false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {"\xef\xbb\xbf", false},
  });
}

// Each text begins with a complete value, so only a check that the input ends there, apart from
// white space, can refuse it.
TEST(JsonCheck, RefusesAnythingAfterTheValue) {
  expect_verdicts({
      {"1 2", false},
      {"{}{}", false},
      {"[] []", false},
      {"1x", false},
      {"truex", false},
      {"null,", false},
      {"\"a\"\"b\"", false},
      {"[1]]", false},
      {"{}}", false},
      {"[1]//", false},
      {"1/*c*/", false},
      {"{} #", false},
  });
}

// Hex digits may be of either case, but the u must be lower case and exactly four digits must
// follow. In the row that reads "\" the last quote is escaped, so the string never ends.
TEST(JsonCheck, StringsTakeExactlyTheRfcEscapes) {
  expect_verdicts({
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"\\u0000\\u0041\\u00e9\\u00E9\\uFFFF\"", true},
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\uDBFF\\uDFFF\"", true},
      {"{\"\\u006b\":1}", true},
      {"\"\\x41\"", false},
      {"\"\\U0041\"", false},
      {"\"\\'\"", false},
      {"\"\\a\"", false},
      {"\"\\0\"", false},
      {"\"\\u004\"", false},
      {"\"\\u00g1\"", false},
      {"\"\\u\"", false},
      {"\"\\\"", false},
      {"\"abc", false},
      {"\"abc\\", false},
  });
}

// An escape from D800 to DBFF must be followed at once by one from DC00 to DFFF, and the latter
// may not stand alone. The rows break this by order, by what comes between and by the text ending
// early, and the last shows that member names obey the same rule.
TEST(JsonCheck, RefusesUnpairedSurrogateEscapesLikeTheLibrary) {
  expect_verdicts({
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\udfff\\ud800\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\\ud800\\ud800\"", false},
      {"\"\\ud800\\n\"", false},
      {"\"\\ud800x\"", false},
      {"\"\\ud800", false},
      {"\"\\ud800\\u", false},
      {"{\"\\udc00\":1}", false},
  });
}

// The refused sequences include an overlong form (C0 AF), an encoded surrogate (ED A0 80), a code
// point above U+10FFFF (F4 90 80 80 is U+110000) and a three-byte character cut after two. Control
// characters end at 0x1F, so 0x7F passes.
TEST(JsonCheck, StringsHoldWellFormedUtf8AndNoControlCharacters) {
  expect_verdicts({
      {"\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"\"\xef\xbb\xbf\"", true},  // a byte order mark inside a string is text
      {"\"\x7f\"", true},
      {"\"\xff\"", false},
      {"\"\x80\"", false},
      {"\"\xc0\xaf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\"\\n\xe2\x82\"", false},
      {"{\"\xff\":1}", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {"\"\x1f\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"{\"\x01\":1}", false},
  });
}

// Long strings go through the word-at-a-time scan; put each kind of byte
// that ends a plain run at every offset within a word.
TEST(JsonCheck, StringScanFindsEachSpecialByteAtEveryOffset) {
  // A bare quote is refused not for itself but because it closes the string early and leaves text
  // behind it.
  const std::vector<Case> specials = {
      {"\\n", true},      {"\\u00e9", true},  {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true}, {"\x7f", true}, {" ", true},
      {"\x01", false},    {"\x1f", false},    {"\xff", false},
      {"\xed\xa0\x80", false},    {"\xe2\x82", false},
      {"\"", false},      {"\\x", false},
  };
  std::vector<Case> cases;
  for (const Case& special : specials) {
    // With eight-byte words, 0 to 17 leading bytes put the special byte at each offset of two
    // words and at the start of a third. The tails of 0, 3 and 9 bytes leave nothing, less than a
    // word or more than a word after it. That makes 13 * 18 * 3 = 702 cases.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 3, 9}) {
        cases.push_back({"\"" + std::string(before, 'a') + special.text +
                             std::string(after, 'b') + "\"",
                         special.accepted});
      }
    }
  }
  expect_verdicts(cases);
}

// A leading zero is refused in the integer part but allowed in the exponent, as in 1e05.
// 18446744073709551616 is 2^64, so a number need not fit 64 bits to pass.
TEST(JsonCheck, NumbersFollowTheRfcGrammar) {
  expect_verdicts({
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"0.5", true},
      {"10", true},
      {"1.5e+3", true},
      {"1E5", true},
      {"1e-5", true},
      {"1e05", true},
      {"-9223372036854775808", true},
      {"18446744073709551616", true},
      {"[0,-1,2.5]", true},
      {"00", false},
      {"01", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"0.", false},
      {"1.e5", false},
      {"1e", false},
      {"1e+", false},
      {"1E-", false},
      {"-", false},
      {"--1", false},
      {"- 1", false},
      {"1.5.3", false},
      {"0x10", false},
      {"1e5.5", false},
      {"[01]", false},
      {"[1.]", false},
      {"[-]", false},
  });
}

// The largest double is about 1.8e308, so 1e400 and 400 nines lie beyond it, while 1e-400 is too
// small for one. The verdict rests on the grammar and not on the value.
TEST(JsonCheck, NumbersBeyondDoubleRangeAreAcceptedLikeTheLibrary) {
  expect_verdicts({
      {"1e400", true},
      {"-1e400", true},
      {"1e-400", true},
      {"0e400", true},
      {std::string(400, '9'), true},
      {"-" + std::string(400, '9'), true},
      {"0." + std::string(400, '1'), true},
  });
}

// The library counts digits that do not fit its mantissa into a bias and
// refuses when exponent and bias leave the int range.
TEST(JsonCheck, ExponentLimitMatchesTheLibrary) {
  // In 0.1e-2147483647 the fraction digit lowers the exponent by one to -2147483648, which still
  // fits an int; 0.01 lowers it by two and does not. In the 21-digit number one digit overflows
  // the mantissa and adds one, so 2147483646 is the last exponent that fits. The padded rows turn
  // on 32 against 33 bytes counted from the first digit, minus sign left out: -2147483633 less 15
  // digits fits, less 16 does not.
  expect_verdicts({
      {"1e2147483647", true},
      {"1e0000000002147483647", true},
      {"1e-2147483647", true},
      {"1e2147483648", false},
      {"1e-2147483648", false},
      {"1e99999999999999999999", false},
      {"1e18446744073709551617", false},  // 2^64 + 1
      {"0.1e-2147483647", true},
      {"0.01e-2147483647", false},
      {"100000000000000000000e2147483646", true},
      {"100000000000000000000e2147483647", false},
      // The library's shortcut for numbers followed by at least 33 bytes
      // takes in one more fraction digit here, which tips the bias.
      {"9.9999999999999999e-2147483633  ", true},
      {"9.9999999999999999e-2147483633   ", false},
      {"[-9.9999999999999999e-2147483633 ]", true},
      {"[-9.9999999999999999e-2147483633  ]", false},
  });
}

// In the last two rows the outer bracket is one level, so 126 inside it reach 127 and pass, while
// 127 reach 128. A checker that never gave levels back would count 1 + 126 + 126 = 253 in the
// accepted row.
TEST(JsonCheck, NestsUpTo127Levels) {
  expect_verdicts({
      {nested_arrays(1), true},
      {nested_arrays(127), true},
      {nested_arrays(127, "1"), true},
      {nested_arrays(128), false},
      {nested_arrays(128, "1"), false},
      {nested_objects(127), true},
      {nested_objects(128), false},
      {nested_mixed(127), true},
      {nested_mixed(128), false},
      // Closing a container gives its level back.
      {"[" + nested_arrays(126) + "," + nested_arrays(126) + "]", true},
      {"[" + nested_arrays(126) + "," + nested_arrays(127) + "]", false},
  });
}

// A call per level could exhaust the stack at a million levels. The second text has no closing
// brackets, so the refusal cannot depend on finding them.
TEST(JsonCheck, RefusesHostileNestingWithoutRecursing) {
  EXPECT_FALSE(is_one_json_value(nested_arrays(1'000'000)));
  EXPECT_FALSE(is_one_json_value(std::string(1'000'000, '[')));
  EXPECT_FALSE(is_one_json_value(nested_objects(1'000'000)));
}

// Every cut of a valid document, each ending at an inaccessible page.
TEST(JsonCheck, ReadsNothingPastTheText) {
  const std::vector<std::string> documents = {
      "[1]", "{\"a\":1}", "\"abc\"", "true", "false", "null", "1e5",
      "-1", "0.5", "\"\\u0041\"", "\"\\ud83d\\ude00\"", "\"\xe2\x82\xac\"",
      "\"" + std::string(40, 'a') + "\""};
  GuardedBuffer guarded(64);
  for (const std::string& document : documents) {
    ASSERT_TRUE(is_one_json_value(guarded.place(document))) << document;
    // Runs from the empty text to one byte short of the whole. Some cuts are valid themselves,
    // such as "1" from "1e5", so the expected verdict comes from the library.
    for (std::size_t length = 0; length < document.size(); ++length) {
      const std::string_view cut = std::string_view(document).substr(0, length);
      SCOPED_TRACE(printable(cut));
      EXPECT_EQ(is_one_json_value(guarded.place(cut)), library_accepts(cut));
    }
  }
}

TEST(JsonCheck, ExponentLimitMatchesTheLibraryAcrossMantissaShapes) {
  // The values sit where digit handling may change: around 15 and 16 digits, on both sides of 2^64
  // and at the lowest 64-bit integer. The fractions do the same around 2^53 = 9007199254740992.
  const std::vector<std::string> integer_parts = {
      "0", "-0", "7", "-7", "123456789012345", "1234567890123456",
      "9999999999999999", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809",
      "1" + std::string(25, '0')};
  const std::vector<std::string> fraction_parts = {
      "", ".5", ".0000000000000000000", ".9007199254740991",
      ".9007199254740992", ".90071992547409915", ".99999999999999999",
      ".1234567890123456789"};
  int checked = 0;
  for (const std::string& integer : integer_parts) {
    for (const std::string& fraction : fraction_parts) {
      for (const char* sign : {"", "-"}) {
        for (int offset = -40; offset <= 1; ++offset) {
          // The sum is made in 64 bits because an offset of 1 would overflow an int.
          const std::string number = integer + fraction + "e" + sign +
                                     std::to_string(INT_MAX + std::int64_t{offset});
          // Trailing spaces leave the grammar alone but change how many bytes the library sees
          // from the number on; 40 are enough by themselves to reach its 33-byte shortcut.
          for (int padding : {0, 2, 40}) {
            const std::string text = number + std::string(padding, ' ');
            SCOPED_TRACE(text);
            ASSERT_EQ(is_one_json_value(text), library_accepts(text));
            ++checked;
          }
        }
      }
    }
  }
  // The lists give 12 * 8 * 2 * 42 * 3 = 24,192 texts; the floor fails the test if the loops are
  // cut down by mistake.
  EXPECT_GT(checked, 10'000);
}

// Seeded random edits of varied documents, each compared with the library.
TEST(JsonCheck, AgreesWithTheLibraryOnMutatedDocuments) {
  // Some seeds sit on a limit so that one edit can cross it: nested_arrays(127) wrapped in one
  // more pair of brackets has 128 levels and must be refused.
  const std::vector<std::string> seeds = {
      "null", "true", "false", "0", "-0.0", "123", "-45.67e-8", "1E+2",
      "\"\"", "\"plain text\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\uD83D\\uDE00\\u0000\"",
      "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "[]", "{}", "[1,2,3]", "[[],[[]],{}]",
      "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"}}",
      " { \"k\" : [ 1 , -2.5 , 3e10 ] } ",
      "\n[\n\t{\"x\": 0.000001, \"y\": -1e-7},\r\n\t\"s\"\n]\n",
      "{\"text\":\"" + std::string(70, 'w') + "\\n" + std::string(30, 'v') + "\"}",
      "[" + std::string(20, '9') + "," + std::string(30, '1') + ".5]",
      "[1.9999999999999999e-2147483633,9e2147483647]",
      nested_arrays(126, "0"),
      nested_arrays(127),
      nested_objects(127),
      nested_mixed(126),
      "{\"\xe6\x97\xa5\xe6\x9c\xac\":\"\xd0\xb6\",\"n\":[-0,0.5,1e-3]}",
      "[\"\\uDBFF\\uDFFF\",\"\\u20AC\",\"a\\/b\"]",
      "{\"\":\"\",\"\\\"\":[{}]}",
  };
  // Bytes with a role in the grammar or in UTF-8, plus a few random ones.
  const std::string alphabet = std::string("{}[],:\"\\/u0123456789-+.eE tfnrl \t\n\r") +
                               std::string("\0\x01\x1f\x7f\x80\xbf\xc3\xe2\xed\xf0\xf4\xff", 12) +
                               "abdDcC";
  // A fixed seed lets a failing run be repeated with the same build.
  std::mt19937 random(20240517);
  // Gives 0 to n - 1, and n must not be zero. Callers pass text.size() + 1, which holds even after
  // an edit has emptied the text.
  const auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(random() % n);
  };
  GuardedBuffer guarded(64 * 1024);
  int disagreements = 0;
  int accepted = 0;
  int checked = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 120; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(pick(3));
      for (int edit = 0; edit < edits; ++edit) {
        // May equal the size, which lets an insertion append; replacing and erasing need a byte
        // there and so check for it.
        const std::size_t at = pick(text.size() + 1);
        // One edit in eight takes any byte value; the others draw from the alphabet, where a byte
        // is more likely to matter to the parser.
        const char byte = pick(8) == 0 ? static_cast<char>(random())
                                       : alphabet[pick(alphabet.size())];
        switch (pick(6)) {
          case 0:
            if (at < text.size()) text[at] = byte;
            break;
          case 1:
            text.insert(at, 1, byte);
            break;
          case 2:
            if (at < text.size()) text.erase(at, 1);
            break;
          case 3:
            text.resize(at);
            break;
          case 4:
            // substr returns a copy, so inserting a piece of the text into itself is well defined.
            // The piece has at most five bytes.
            text.insert(at, text.substr(pick(text.size() + 1), pick(6)));
            break;
          case 5:
            text = "[" + text + "]";
            break;
        }
      }
      const bool verdict = is_one_json_value(guarded.place(text));
      // The count rises only when the verdicts differ, and just the first ten differences are
      // printed.
      if (verdict != library_accepts(text) && ++disagreements <= 10) {
        ADD_FAILURE() << "verdicts differ on " << printable(text);
      }
      accepted += verdict;
      ++checked;
    }
  }
  // 30 seeds with 120 rounds each make 3,600 texts, so more than 180 of them must be valid below.
  EXPECT_EQ(disagreements, 0);
  // Guards against mutations that only ever produce garbage.
  EXPECT_GT(accepted, checked / 20);
}

}  // namespace
}  // namespace strov::test
