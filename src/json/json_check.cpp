#include "json/json_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace strov {
namespace {

using Byte = unsigned char;

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

bool is_digit(Byte c) { return static_cast<Byte>(c - '0') < 10; }

bool is_white_space(Byte c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

const Byte* skip_white_space(const Byte* p, const Byte* end) {
  while (p != end && is_white_space(*p)) ++p;
  return p;
}

const Byte* skip_digits(const Byte* p, const Byte* end) {
  while (p != end && is_digit(*p)) ++p;
  return p;
}

// Eight bytes with the first byte in the lowest position, whatever the
// machine's byte order, so that borrows run towards later bytes.
std::uint64_t load_word(const Byte* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

// Sets the high bit of each byte of `word` that ends a run of plain string
// bytes: '"', '\\', a control character below 0x20 or a non-ASCII byte.
// Borrows may also mark bytes after a true mark, never before one, so the
// lowest mark is exact.
std::uint64_t mark_special_bytes(std::uint64_t word) {
  const std::uint64_t quote = word ^ (ones * '"');
  const std::uint64_t backslash = word ^ (ones * '\\');
  return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
          (word - ones * 0x20) | word) &
         high_bits;
}

// Returns the first byte at or after `p` that is not a plain string byte,
// or `end`.
const Byte* skip_plain_string_bytes(const Byte* p, const Byte* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, the control characters and
  // every non-ASCII byte are the ones below a space.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(' ');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                         _mm_cmplt_epi8(bytes, space));
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (marks != 0) return p + std::countr_zero(marks);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t marks = mark_special_bytes(load_word(p));
    if (marks != 0) return p + std::countr_zero(marks) / 8;
    p += 8;
  }
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

int hex_value(Byte c) {
  if (is_digit(c)) return c - '0';
  c |= 0x20;  // folds 'A'..'F' onto 'a'..'f' and nothing else onto them
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The UTF-16 code unit spelt by the four hex digits at `p`, or -1.
int read_code_unit(const Byte* p, const Byte* end) {
  if (end - p < 4) return -1;
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Skips the escape sequence whose backslash is at `p`; nullptr when it is
// not one of RFC 8259's escapes.
const Byte* skip_escape(const Byte* p, const Byte* end) {
  ++p;
  if (p == end) return nullptr;
  switch (*p) {
    case '"': case '\\': case '/': case 'b':
    case 'f': case 'n': case 'r': case 't':
      return p + 1;
    case 'u':
      break;
    default:
      return nullptr;
  }
  const int unit = read_code_unit(p + 1, end);
  if (unit < 0) return nullptr;
  p += 5;
  if (unit < 0xD800 || unit > 0xDFFF) return p;
  // Unlike the bare grammar, the JSON library refuses unpaired surrogate
  // escapes: a high one must be followed at once by an escaped low one.
  if (unit > 0xDBFF) return nullptr;
  if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
  const int low = read_code_unit(p + 2, end);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  return p + 6;
}

// Skips the rest of a string whose opening quote is just before `p`;
// returns the byte after the closing quote, or nullptr.
const Byte* skip_string_rest(const Byte* p, const Byte* end) {
  for (;;) {
    p = skip_plain_string_bytes(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p == '\\') {
      p = skip_escape(p, end);
      if (p == nullptr) return nullptr;
    } else if (*p >= 0x80) {
      const std::size_t length = multibyte_sequence_length(std::string_view(
          reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
      if (length == 0) return nullptr;
      p += length;
    } else {
      return nullptr;  // control character
    }
  }
}

// Unlike the bare grammar, which sets no limit, the JSON library refuses a
// number whose exponent, or exponent plus "bias", leaves the int range. It
// keeps at most about 19 significant digits and counts the rest in that
// bias: +1 per integer digit beyond them, -1 per fraction digit taken in.
// This repeats its bookkeeping exactly, including the shortcut it takes when
// at least 33 bytes follow the sign, which takes in up to 16 fraction digits
// unconditionally. `p` is the start of a well-formed number with an
// exponent, so its digit runs end before `text_end`. Reached only for
// exponents close to 2^31.
bool library_takes_exponent(const Byte* p, const Byte* text_end,
                            bool negative_exponent, std::int64_t exponent) {
  if (exponent > INT_MAX) return false;
  const bool negative = *p == '-';
  if (negative) ++p;
  const bool shortcut = text_end - p >= 33;
  // The mantissa is an unsigned 64-bit integer, or the magnitude of a
  // signed one for a negative number.
  const std::uint64_t limit =
      negative ? 922337203685477580ULL : 1844674407370955161ULL;
  const Byte last_digit = negative ? '8' : '5';
  std::uint64_t mantissa = 0;
  std::int64_t bias = 0;
  const Byte* const integer_begin = p;
  bool mantissa_full = false;
  for (; is_digit(*p); ++p) {
    if (!mantissa_full &&
        (mantissa > limit || (mantissa == limit && *p > last_digit))) {
      mantissa_full = true;
    }
    if (mantissa_full) {
      ++bias;
    } else {
      mantissa = mantissa * 10 + (*p - '0');
    }
  }
  const std::int64_t integer_digits = p - integer_begin;
  // Once the integer part has filled the mantissa, fraction digits are
  // ignored.
  if (!mantissa_full && *p == '.') {
    ++p;
    const Byte* const fraction_begin = p;
    const std::int64_t fraction_digits = skip_digits(p, text_end) - p;
    const std::int64_t counted_integer_digits =
        *integer_begin == '0' ? 0 : integer_digits;
    const std::int64_t taken = std::min<std::int64_t>(fraction_digits, 16);
    if (shortcut && integer_digits < 16 && counted_integer_digits + taken < 19) {
      for (; p != fraction_begin + taken; ++p) {
        mantissa = mantissa * 10 + (*p - '0');
      }
      bias -= taken;
    }
    // 2^53 - 1: beyond it further fraction digits are ignored.
    for (; is_digit(*p) && mantissa <= 9007199254740991ULL; ++p) {
      mantissa = mantissa * 10 + (*p - '0');
      --bias;
    }
  }
  if (negative_exponent) return bias >= exponent + INT_MIN;
  return bias <= INT_MAX - exponent;
}

// Skips the number starting at `p` ('-' or a digit), or returns nullptr.
const Byte* skip_number(const Byte* p, const Byte* end) {
  const Byte* const start = p;
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    p = skip_digits(p + 1, end);
  } else {
    return nullptr;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return nullptr;
    p = skip_digits(p + 1, end);
  }
  if (p == end || (*p | 0x20) != 'e') return p;
  ++p;
  bool negative_exponent = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative_exponent = *p == '-';
    ++p;
  }
  if (p == end || !is_digit(*p)) return nullptr;
  // Saturates just above INT_MAX, which is all the check below needs.
  constexpr std::int64_t saturated = std::int64_t{INT_MAX} + 1;
  std::int64_t exponent = 0;
  for (; p != end && is_digit(*p); ++p) {
    exponent = std::min(exponent * 10 + (*p - '0'), saturated);
  }
  // The bias never exceeds the number's length, so shorter exponents pass.
  if (exponent > INT_MAX - (p - start) &&
      !library_takes_exponent(start, end, negative_exponent, exponent)) {
    return nullptr;
  }
  return p;
}

const Byte* skip_literal(const Byte* p, const Byte* end,
                         std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() ||
      std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  return p + word.size();
}

// Skips `"name" :` and the white space after it; `p` should be at the
// name's opening quote.
const Byte* skip_member_name(const Byte* p, const Byte* end) {
  if (p == end || *p != '"') return nullptr;
  p = skip_string_rest(p + 1, end);
  if (p == nullptr) return nullptr;
  p = skip_white_space(p, end);
  if (p == end || *p != ':') return nullptr;
  return skip_white_space(p + 1, end);
}

}  // namespace

bool is_one_json_value(std::string_view text) {
  const Byte* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = p + text.size();
  // Whether each open container is an object, outermost first. A fixed
  // stack instead of recursion: hostile nesting costs a refusal, not a
  // crash.
  std::array<bool, max_json_nesting> in_object{};
  int depth = 0;
  p = skip_white_space(p, end);
  for (;;) {
    // A value starts at `p`.
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        if (depth == max_json_nesting) return false;
        const bool object = *p == '{';
        p = skip_white_space(p + 1, end);
        if (p != end && *p == (object ? '}' : ']')) {
          ++p;
          break;
        }
        in_object[depth++] = object;
        if (object) {
          p = skip_member_name(p, end);
          if (p == nullptr) return false;
        }
        continue;
      }
      case '"':
        p = skip_string_rest(p + 1, end);
        break;
      case 't':
        p = skip_literal(p, end, "true");
        break;
      case 'f':
        p = skip_literal(p, end, "false");
        break;
      case 'n':
        p = skip_literal(p, end, "null");
        break;
      case '-': case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': case '8': case '9':
        p = skip_number(p, end);
        break;
      default:
        return false;
    }
    if (p == nullptr) return false;
    // After a value: close the containers it ends, then move to the next
    // value, or finish at the end of the text.
    for (;;) {
      p = skip_white_space(p, end);
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool object = in_object[depth - 1];
      if (*p == ',') {
        p = skip_white_space(p + 1, end);
        if (object) {
          p = skip_member_name(p, end);
          if (p == nullptr) return false;
        }
        break;
      }
      if (*p != (object ? '}' : ']')) return false;
      --depth;
      ++p;
    }
  }
}

}  // namespace strov
