/*
 * Checks how parse_phc_record turns PHC text into a PhcRecord: which values stand in for absent
 * fields, and which numbers are too large to read. Parsing alone is tested, so a record with zero
 * passes or an empty salt counts as read here even though no password could match it.
 */
#include "accounts/phc_record.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace strov {
namespace {

// Compares field by field so that a failure names the field that is wrong.
void expect_same(const PhcRecord& got, const PhcRecord& want, std::string_view text) {
  EXPECT_EQ(got.variant, want.variant) << text;
  EXPECT_EQ(got.version, want.version) << text;
  EXPECT_EQ(got.memory_kib, want.memory_kib) << text;
  EXPECT_EQ(got.passes, want.passes) << text;
  EXPECT_EQ(got.lanes, want.lanes) << text;
  EXPECT_EQ(got.salt, want.salt) << text;
  EXPECT_EQ(got.hash, want.hash) << text;
  EXPECT_EQ(got.key_id, want.key_id) << text;
  EXPECT_EQ(got.associated_data, want.associated_data) << text;
}

TEST(PhcRecordTest, FieldsAreReadAndAbsentOnesTakeTheServerSettings) {
  // "c2FsdHNhbHQ" is "saltsalt", "aGFzaA" is "hash".
  struct Case {
    std::string_view text;
    // Filled by position: variant, version, memory, passes, lanes, salt, hash, key id, associated
    // data.
    PhcRecord want;
  };
  // Each absent field falls back by itself: with only "t=3" given, version 19, 19456 KiB and one
  // lane are filled in around it.
  const Case cases[] = {
      {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA", {Argon2_id, 19, 19456, 2, 1, "saltsalt", "hash", "", ""}},
      {"$argon2d$v=16$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaA", {Argon2_d, 16, 8, 1, 1, "saltsalt", "hash", "", ""}},
      {"$argon2i$c2FsdHNhbHQ$aGFzaA", {Argon2_i, 19, 19456, 2, 1, "saltsalt", "hash", "", ""}},
      {"$argon2i$v=16$c2FsdHNhbHQ$aGFzaA", {Argon2_i, 16, 19456, 2, 1, "saltsalt", "hash", "", ""}},
      {"$argon2id$t=3$c2FsdHNhbHQ$aGFzaA", {Argon2_id, 19, 19456, 3, 1, "saltsalt", "hash", "", ""}},
      // Any order; the extremes of 32 bits; keyid and data decoded.
      {"$argon2id$v=19$data=ZGF0YQ,p=16777215,keyid=a2V5,m=4294967295,t=0$c2FsdHNhbHQ$aGFzaA",
       {Argon2_id, 19, 4294967295u, 0, 16777215, "saltsalt", "hash", "key", "data"}},
      // Empty salt and hash decode; the library refuses them later.
      {"$argon2id$v=19$m=8,t=1,p=1$$", {Argon2_id, 19, 8, 1, 1, "", "", "", ""}},
  };
  for (const Case& c : cases) {
    const std::optional<PhcRecord> got = parse_phc_record(c.text);
    ASSERT_TRUE(got) << c.text;
    expect_same(*got, c.want, c.text);
  }
}

TEST(PhcRecordTest, NumbersPastThirtyTwoBitsAreRefused) {
  // The last number is 2^64 + 1, which would wrap round to a harmless-looking p=1 in 64-bit
  // arithmetic.
  const std::string_view cases[] = {
      "$argon2id$m=4294967296$c2FsdHNhbHQ$aGFzaA",
      "$argon2id$t=99999999999$c2FsdHNhbHQ$aGFzaA",
      "$argon2id$p=18446744073709551617$c2FsdHNhbHQ$aGFzaA",
  };
  for (std::string_view text : cases) EXPECT_EQ(parse_phc_record(text), std::nullopt) << text;
}

}  // namespace
}  // namespace strov
