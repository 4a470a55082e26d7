/*
 * Checks unpadded base64 in both directions: against known pairs, by round trips over many lengths
 * and all byte values, and with texts the decoder must refuse. Together they hold the decoder to
 * one accepted text for each byte string.
 */
#include "accounts/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace strov {
namespace {

using namespace std::literals;

TEST(Base64Test, KnownVectorsEncodeAndDecode) {
  struct Case {
    std::string bytes;
    std::string_view text;
  };
  // "fo" is 0x66 0x6f, in groups of six bits 25, 38 and 60 (two zero bits added), so "Zm8". The
  // `s` suffix keeps the zero bytes, where a plain literal would end at the first.
  const Case cases[] = {
      // RFC 4648 section 10, without the padding.
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters past the letters and digits, and zero bytes.
      {"\xfb\xff", "+/8"},
      {"\xff\xff\xff", "////"},
      {"\0\0\0\0"s, "AAAAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_base64(c.bytes), c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Test, EveryLengthRoundTrips) {
  for (std::size_t length = 0; length <= 64; ++length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((length * 31 + i * 73 + 5) & 0xFF);
    const std::string text = encode_base64(bytes);
    // This is 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3) << length;
    EXPECT_EQ(text.find('='), std::string::npos) << text;
    EXPECT_EQ(decode_base64(text), bytes) << text;
  }

  std::string all_values;
  for (int value = 0; value < 256; ++value) all_values += static_cast<char>(value);
  EXPECT_EQ(decode_base64(encode_base64(all_values)), all_values);
}

TEST(Base64Test, AnythingButTheOneEncodingIsRefused) {
  // "Zh" would give the same byte as "Zg", but its unused low bits are not zero.
  const std::string_view cases[] = {
      "Zg==",  "Zg=",    "Zm9v=",    "=Zm9",        "Zm=v",           // padding
      "Z",     "Zm9vY",  "AAAAA",                                     // 4k+1 characters
      "Zh",    "Zm9",    "Zm9vYh",   "Zm9vYmF",                       // unused bits set
      " Zm9v", "Zm9v ",  "Zm\n9v",   "Zm9v\r\n",    "Zm\tv",          // white space
      "-_8",   "Zm9v*",  "Zm9v.",    "Zm9v\xc3\xa9", "\0Zm9"sv,       // outside the alphabet
  };
  for (std::string_view text : cases) EXPECT_EQ(decode_base64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace strov
