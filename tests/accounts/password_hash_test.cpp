/*
 * Checks that new password records have one fixed Argon2id form, that check_password accepts the
 * right password under the settings a record names for itself, and that malformed, altered or too
 * costly records are refused. Expected tags come straight from the Argon2 library: tiny_tag
 * computes one from a TinyRecord and tiny_record_text puts it into PHC text for check_password and
 * is_usable_record to read. The table tests start each case from a fresh TinyRecord and change a
 * field or two, so a failure points at that setting. The memory test runs in a child process,
 * because it lowers the address space limit of the process it is in.
 */
#include "accounts/password_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/base64.h"
#include "accounts/phc_record.h"

namespace strov {
namespace {

// The near misses and the records from the command-line tool further down are built on these exact
// 13 bytes, so changing the text breaks both.
constexpr std::string_view password = "correct horse";

// argon2_context takes pointers to mutable bytes, so this needs a string that can be written to.
// The pointer holds only while the string lives and isn't resized.
std::uint8_t* bytes_of(std::string& text) { return reinterpret_cast<std::uint8_t*>(text.data()); }

// What a cheap record is made of; the test computes its tag with the library
// and writes the PHC text itself, so the code under test only reads it.
struct TinyRecord {
  argon2_type variant = Argon2_id;
  std::optional<std::uint32_t> version = 19;  // none: no "v=" field, hashed as 19
  // Argon2 needs at least 8 KiB per lane, so 32 is enough for up to four lanes; a case with more
  // lanes has to raise it too.
  std::uint32_t memory_kib = 32;
  std::uint32_t passes = 1;
  std::uint32_t lanes = 1;
  std::size_t tag_bytes = 32;
  std::string salt = "sixteen byte sal";
  // It goes into the text only: tiny_tag doesn't hash it, so a record with a key id matches only
  // if the checker leaves it out of the hash as well.
  std::string key_id;           // written as keyid= when not empty
  std::string associated_data;  // written as data= when not empty
};

// Fills the library's context by hand, because associated data and the older version can't be
// passed through argon2id_hash_raw and its like. The inputs are copied first, as the context wants
// mutable pointers, and the copies live until the hash is done.
std::string tiny_tag(std::string_view pass, const TinyRecord& r) {
  std::string pwd(pass), salt = r.salt, ad = r.associated_data;
  std::string tag(r.tag_bytes, '\0');
  // Zeroing leaves the secret, the allocator callbacks and the flags unset, so the library uses no
  // secret and its own allocation.
  argon2_context context{};
  context.out = bytes_of(tag);
  context.outlen = static_cast<std::uint32_t>(tag.size());
  context.pwd = bytes_of(pwd);
  context.pwdlen = static_cast<std::uint32_t>(pwd.size());
  context.salt = bytes_of(salt);
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  // The library accepts a null pointer for associated data only together with length 0, which is
  // what an empty string gives here.
  context.ad = ad.empty() ? nullptr : bytes_of(ad);
  context.adlen = static_cast<std::uint32_t>(ad.size());
  context.t_cost = r.passes;
  context.m_cost = r.memory_kib;
  context.lanes = r.lanes;
  // Only the lane count changes the tag; the thread count just says how many lanes are worked on
  // at once.
  context.threads = r.lanes;
  // ARGON2_VERSION_13 is hexadecimal 0x13, which is the 19 written in "v=19".
  context.version = r.version.value_or(ARGON2_VERSION_13);
  const int rc = argon2_ctx(&context, r.variant);
  // An ASSERT can't be used in a function that returns a value, so after a library error the test
  // is marked failed but runs on with a useless tag.
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return tag;
}

// With the defaults this gives "$argon2id$v=19$m=32,t=1,p=1$", then 22 characters for the 16-byte
// salt, "$", and 43 characters for the 32-byte tag. The optional parts are left out altogether
// when unset, not written empty.
std::string tiny_record_text(std::string_view pass, const TinyRecord& r) {
  std::string text = std::string("$") + argon2_type2string(r.variant, 0);
  if (r.version) text += "$v=" + std::to_string(*r.version);
  text += "$m=" + std::to_string(r.memory_kib) + ",t=" + std::to_string(r.passes) +
          ",p=" + std::to_string(r.lanes);
  if (!r.key_id.empty()) text += ",keyid=" + encode_base64(r.key_id);
  if (!r.associated_data.empty()) text += ",data=" + encode_base64(r.associated_data);
  return text + "$" + encode_base64(r.salt) + "$" + encode_base64(tiny_tag(pass, r));
}

TEST(PasswordHashTest, RecordHasTheFixedFormAndTheFixedSettings) {
  const std::string record = make_password_record(password);
  constexpr std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  // The 118 characters are 31 for the prefix, 43 for the salt, 1 for "$" and 43 for the tag. 32
  // bytes are 256 bits, which at 6 bits a character need 43 characters without padding.
  ASSERT_EQ(record.size(), 118u) << record;
  ASSERT_TRUE(record.starts_with(prefix)) << record;
  const std::string_view fields = std::string_view(record).substr(prefix.size());
  // This has to be an ASSERT: the later cuts at 43 and 44 rely on the separator being exactly
  // here.
  ASSERT_EQ(fields.find('$'), 43u) << record;
  EXPECT_EQ(fields.find('='), std::string_view::npos) << record;

  // The tag is Argon2id over the raw salt bytes (not their text) at the
  // fixed costs, recomputed here without the code under test.
  const std::optional<std::string> salt = decode_base64(fields.substr(0, 43));
  const std::optional<std::string> hash = decode_base64(fields.substr(44));
  ASSERT_TRUE(salt && hash) << record;
  ASSERT_EQ(salt->size(), 32u);
  std::string expected(32, '\0');
  // The library takes passes first, then memory in KiB, then lanes, so 2, 19456, 1 stands for
  // "m=19456,t=2,p=1" in another order.
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt->data(), salt->size(),
                              expected.data(), expected.size()),
            ARGON2_OK);
  EXPECT_EQ(*hash, expected);
}

TEST(PasswordHashTest, RecordsOfOnePasswordDifferAndEachMatchesOnlyItsExactBytes) {
  const std::string first = make_password_record(password);
  const std::string second = make_password_record(password);
  // Password and costs are the same for both, so the records can differ only through their salts.
  // Equal records would mean that a salt was used twice.
  EXPECT_NE(first, second);
  EXPECT_TRUE(check_password(password, first));
  EXPECT_TRUE(check_password(password, second));

  // Each guess differs by one change at the start or end or by letter case, so a checker that
  // trims, folds case or compares only a prefix would accept one of them.
  const std::string_view near_misses[] = {
      "correct horsf", "Correct horse", "CORRECT HORSE", " correct horse", "correct horse ", "correct hors",
  };
  for (std::string_view guess : near_misses) EXPECT_FALSE(check_password(guess, first)) << guess;

  // No Unicode normalisation: precomposed and decomposed "é" are other bytes.
  const std::string composed = make_password_record("caf\xc3\xa9");
  EXPECT_TRUE(check_password("caf\xc3\xa9", composed));
  EXPECT_FALSE(check_password("cafe\xcc\x81", composed));
}

TEST(PasswordHashTest, RecordsOfOtherSettingsMatchWithTheirOwnSettings) {
  struct Case {
    std::string_view name;
    // A lambda without captures converts to a plain function pointer, so a case can hold its
    // change directly and can't depend on anything outside its TinyRecord.
    void (*change)(TinyRecord&);
  };
  // The four-lane case keeps the default 32 KiB, exactly 8 KiB for each lane. The case without a
  // version field is hashed as 19, so it matches only if the checker assumes 19 too.
  const Case cases[] = {
      {"argon2id v19", [](TinyRecord&) {}},
      {"argon2i v19", [](TinyRecord& r) { r.variant = Argon2_i; }},
      {"argon2d v19", [](TinyRecord& r) { r.variant = Argon2_d; }},
      {"argon2id v16", [](TinyRecord& r) { r.version = 16; }},
      {"argon2i v16", [](TinyRecord& r) { r.variant = Argon2_i, r.version = 16; }},
      {"argon2d v16", [](TinyRecord& r) { r.variant = Argon2_d, r.version = 16; }},
      {"no version field", [](TinyRecord& r) { r.version.reset(); }},
      {"more memory and passes", [](TinyRecord& r) { r.memory_kib = 64, r.passes = 3; }},
      {"four lanes", [](TinyRecord& r) { r.variant = Argon2_i, r.lanes = 4; }},
      {"16-byte tag", [](TinyRecord& r) { r.tag_bytes = 16; }},
      {"64-byte tag", [](TinyRecord& r) { r.variant = Argon2_d, r.tag_bytes = 64; }},
      {"8-byte salt", [](TinyRecord& r) { r.salt = "8 bytes!"; }},
      {"associated data", [](TinyRecord& r) { r.associated_data = "account: alice"; }},
      {"key id", [](TinyRecord& r) { r.key_id = "k1"; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that no change carries over into the next one.
    TinyRecord settings;
    c.change(settings);
    const std::string record = tiny_record_text(password, settings);
    EXPECT_TRUE(check_password(password, record)) << c.name << ": " << record;
    // Without a wrong guess per record, a checker that accepted everything would pass this test.
    EXPECT_FALSE(check_password("correct horsE", record)) << c.name << ": " << record;
  }
}

// The tags are 32, 16, 24 and 64 bytes long (43, 22, 32 and 86 characters), so the checker must
// take the length from the record rather than assume 32. The third and fourth records use the
// least memory Argon2 allows, 24 KiB for three lanes and 8 KiB for one.
TEST(PasswordHashTest, RecordsWrittenByAnotherFormatterMatch) {
  // Made by the Argon2 command-line tool from "correct horse" and the salt
  // "saltsaltsalt" (-e output).
  const std::string_view records[] = {
      "$argon2i$v=19$m=32,t=1,p=1$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I",
      "$argon2d$v=16$m=64,t=3,p=2$c2FsdHNhbHRzYWx0$tUTUJpNqcfiJC12nXKBsLg",
      "$argon2id$v=19$m=24,t=2,p=3$c2FsdHNhbHRzYWx0$hxsF2h0YhlFY5mim6wAG/BxkGDhne01n",
      "$argon2id$v=16$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$hEXKlNLUBsr6cas8cY9+Hlub1DqqeZGowcJt42/o7TD4cGVV/"
      "CpoTT9Oao2GV4CTc1OjTUXQ2HNIU4+pILp8Yw",
  };
  for (std::string_view record : records) {
    EXPECT_TRUE(check_password(password, record)) << record;
    EXPECT_FALSE(check_password("correct horse!", record)) << record;
  }
}

// Puts "$" before each field, so {"a", "b"} gives "$a$b" and an empty last field leaves a bare "$"
// at the end, as the empty tag case needs.
std::string join_fields(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) text += "$" + field;
  return text;
}

// The text must contain the part to replace: if find returns npos, replace throws
// std::out_of_range. The caller makes sure of it by asserting that the salt starts with "+/".
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

// Turns the last Base64 character into the one after it and so sets an unused bit. A 16-byte salt
// fills 128 of the 132 bits in 22 characters, so its last character is A, Q, g or w, and "w"
// becomes "x" with the same 16 bytes in front of the spare bits. The text must not be empty.
std::string next_character(std::string text) {
  ++text.back();
  return text;
}

TEST(PasswordHashTest, MalformedOrAlteredRecordsNeverMatch) {
  // The salt's text starts with "+/" and, like the tag's, ends in a character
  // with unused bits. Most alterations below keep the values a lenient
  // reader would see, so accepting one would make it match.
  TinyRecord settings;
  // The literal is split because "\xff" followed directly by "f" would be read as one longer hex
  // escape. The bits of fb ff begin 111110 111111, which are 62 and 63, the characters "+" and
  // "/". With the 14 letters that follow, the salt is 16 bytes.
  settings.salt = "\xfb\xff" "fourteen bytes";
  const std::string tag = tiny_tag(password, settings);
  const std::string salt = encode_base64(settings.salt);
  const std::string hash = encode_base64(tag);
  ASSERT_TRUE(salt.starts_with("+/")) << salt;
  const std::string params = "m=32,t=1,p=1";
  const std::string good = join_fields({"argon2id", "v=19", params, salt, hash});
  // If the unaltered record didn't match, each refusal below would prove nothing.
  ASSERT_TRUE(check_password(password, good)) << good;

  // Encodes altered tag bytes properly, so such a record is well formed and only the comparison of
  // the tags can refuse it.
  auto with_tag = [&](std::string altered) { return join_fields({"argon2id", "v=19", params, salt, encode_base64(altered)}); };
  auto with_params = [&](std::string altered) { return join_fields({"argon2id", "v=19", altered, salt, hash}); };
  std::string last_byte_flipped = tag, first_byte_flipped = tag;
  // One bit is flipped at each end of the tag, the lowest of the last byte and the highest of the
  // first, so a comparison that stops early or skips a byte at either end is caught.
  last_byte_flipped.back() ^= 1;
  first_byte_flipped.front() ^= 0x80;

  // The two wrapping numbers are 2^32 + 32 and 2^64 + 32: cut to 32 or 64 bits, either becomes the
  // true cost 32 and the record would match. The repeated "p=1" and the leading zero likewise keep
  // the right value, so only a strict reader refuses them. The short and long tags have 31 and 33
  // bytes; Argon2 hashes the tag length in, so the tag for another length isn't just a cut or
  // longer copy of this one.
  const std::pair<std::string_view, std::string> cases[] = {
      {"empty", ""},
      {"not PHC", std::string(password)},
      {"no leading $", good.substr(1)},
      {"no hash field", join_fields({"argon2id", "v=19", params, salt})},
      {"only an id", "$argon2id"},
      {"unknown id", join_fields({"argon2x", "v=19", params, salt, hash})},
      {"other algorithm", join_fields({"scrypt", "ln=4,r=8,p=1", salt, hash})},
      {"upper-case id", join_fields({"ARGON2ID", "v=19", params, salt, hash})},
      {"other variant", join_fields({"argon2i", "v=19", params, salt, hash})},
      {"other version", join_fields({"argon2id", "v=16", params, salt, hash})},
      {"v=18", join_fields({"argon2id", "v=18", params, salt, hash})},
      {"v=019", join_fields({"argon2id", "v=019", params, salt, hash})},
      {"empty version", join_fields({"argon2id", "v=", params, salt, hash})},
      {"version after params", join_fields({"argon2id", params, "v=19", salt, hash})},
      {"version among params", with_params("v=19," + params)},
      {"unknown parameter", with_params(params + ",x=1")},
      {"repeated parameter", with_params(params + ",p=1")},
      {"empty piece", with_params("m=32,,t=1,p=1")},
      {"trailing comma", with_params(params + ",")},
      {"space in params", with_params("m=32, t=1,p=1")},
      {"name without value", with_params(params + ",keyid")},
      {"leading zero", with_params("m=032,t=1,p=1")},
      {"plus sign", with_params("m=+32,t=1,p=1")},
      {"wraps to 32 in 32 bits", with_params("m=4294967328,t=1,p=1")},
      {"wraps to 32 in 64 bits", with_params("m=18446744073709551648,t=1,p=1")},
      {"empty number", with_params("m=,t=1,p=1")},
      {"keyid not Base64", with_params(params + ",keyid=a2V5=")},
      {"data not Base64", with_params(params + ",data=!!")},
      {"no passes", with_params("m=32,t=0,p=1")},
      {"no lanes", with_params("m=32,t=1,p=0")},
      {"memory below 8 per lane", with_params("m=7,t=1,p=1")},
      {"padded salt", join_fields({"argon2id", "v=19", params, salt + "==", hash})},
      {"padded hash", join_fields({"argon2id", "v=19", params, salt, hash + "="})},
      {"url-safe salt", join_fields({"argon2id", "v=19", params, replace_first(salt, "+/", "-_"), hash})},
      {"salt bits set", join_fields({"argon2id", "v=19", params, next_character(salt), hash})},
      {"hash bits set", join_fields({"argon2id", "v=19", params, salt, next_character(hash)})},
      {"space in salt", join_fields({"argon2id", "v=19", params, salt.substr(0, 4) + " " + salt.substr(4), hash})},
      {"salt under 8 bytes", join_fields({"argon2id", "v=19", params, encode_base64("7 bytes"), hash})},
      {"trailing newline", good + "\n"},
      {"trailing $", good + "$"},
      {"field after hash", good + "$AAAA"},
      {"last tag byte differs", with_tag(last_byte_flipped)},
      {"first tag byte differs", with_tag(first_byte_flipped)},
      {"tag one byte short", with_tag(tag.substr(0, tag.size() - 1))},
      {"tag one byte long", with_tag(tag + '\0')},
      {"tag under 4 bytes", with_tag(tag.substr(0, 3))},
      {"empty tag", join_fields({"argon2id", "v=19", params, salt, ""})},
  };
  for (const auto& [name, record] : cases) EXPECT_FALSE(check_password(password, record)) << name << ": " << record;
}

// Costs past the bounds are refused even with the right tag, and without
// hashing: the last two would take hours or all memory if they were hashed.
TEST(PasswordHashTest, RecordsWhoseCostsPassTheBoundsNeverMatch) {
  struct Case {
    std::string_view name;
    void (*change)(TinyRecord&);
    bool matches;  // the tag is right in every case: only the bounds decide
  };
  // Memory rises with the lanes, 16 x 8 = 128 and 17 x 8 = 136 KiB, so the refusal of seventeen
  // lanes comes from the lane bound and not from too little memory. Ten and eleven passes sit on
  // either side of the pass bound in the same way.
  const Case cases[] = {
      {"ten passes", [](TinyRecord& r) { r.passes = 10; }, true},
      {"sixteen lanes", [](TinyRecord& r) { r.lanes = 16, r.memory_kib = 128; }, true},
      {"eleven passes", [](TinyRecord& r) { r.passes = 11; }, false},
      {"seventeen lanes", [](TinyRecord& r) { r.lanes = 17, r.memory_kib = 136; }, false},
  };
  for (const Case& c : cases) {
    TinyRecord settings;
    c.change(settings);
    EXPECT_EQ(check_password(password, tiny_record_text(password, settings)), c.matches) << c.name;
  }
  const std::string salt_and_tag = "$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I";
  // 2097153 KiB is one more than 2^21, or 2 GiB. 1048577 KiB is about half that and four passes
  // are within the ten accepted above, so the second case is refused for memory and passes taken
  // together.
  for (std::string_view params : {"m=2097153,t=1,p=1", "m=1048577,t=4,p=1", "m=19456,t=4294967295,p=1",
                                  "m=4294967295,t=1,p=1"}) {
    EXPECT_FALSE(check_password(password, "$argon2id$v=19$" + std::string(params) + salt_and_tag)) << params;
  }
}

// A record is usable exactly when check_password would hash with it: the
// first cases are right records (they match), the rest are refused unhashed
// though their tag is the right one where the library could compute it.
TEST(PasswordHashTest, UsableRecordsAreTheOnesThatCanMatch) {
  struct Case {
    std::string_view name;
    void (*change)(TinyRecord&);
    bool usable;
  };
  // An 8-byte salt and a 4-byte tag are the shortest the Argon2 library accepts, so this case pins
  // the lower ends as usable.
  const Case cases[] = {
      {"tiny", [](TinyRecord&) {}, true},
      {"argon2d version 16", [](TinyRecord& r) { r.variant = Argon2_d, r.version = 16; }, true},
      {"eight-byte salt, four-byte tag", [](TinyRecord& r) { r.salt = "8 bytes!", r.tag_bytes = 4; }, true},
      {"sixteen lanes at 8 KiB each", [](TinyRecord& r) { r.lanes = 16, r.memory_kib = 128; }, true},
      {"eleven passes", [](TinyRecord& r) { r.passes = 11; }, false},
      {"seventeen lanes", [](TinyRecord& r) { r.lanes = 17, r.memory_kib = 136; }, false},
  };
  for (const Case& c : cases) {
    TinyRecord settings;
    c.change(settings);
    const std::string record = tiny_record_text(password, settings);
    EXPECT_EQ(is_usable_record(record), c.usable) << c.name << ": " << record;
    // Both functions are asked about the same record and must agree, or an account reported as
    // usable could turn out to refuse its right password.
    EXPECT_EQ(check_password(password, record), c.usable) << c.name << ": " << record;
  }
  const std::string salt_and_tag = "$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I";
  // "m=15,t=1,p=2" is one short of the 16 KiB that two lanes need; zero passes and zero lanes are
  // below the library's minimum of 1.
  for (std::string_view params : {"m=32,t=0,p=1", "m=32,t=1,p=0", "m=15,t=1,p=2", "m=2097153,t=1,p=1",
                                  "m=1048577,t=4,p=1"}) {
    EXPECT_FALSE(is_usable_record("$argon2id$v=19$" + std::string(params) + salt_and_tag)) << params;
  }
  EXPECT_FALSE(is_usable_record("$argon2id$v=19$m=32,t=1,p=1$" + encode_base64("7 bytes") +
                                "$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I"));
  // Three characters hold 18 bits, which is two whole bytes and two spare bits, so the text
  // decodes well and only the length is wrong.
  EXPECT_FALSE(is_usable_record("$argon2id$v=19$m=32,t=1,p=1$c2FsdHNhbHRzYWx0$AAA"));  // a 2-byte tag
  EXPECT_FALSE(is_usable_record("$argon2id$v=19$m=32,t=1,p=1$c2FsdHNhbHRzYWx0"));      // no tag field
  // Ties the two ends together: the fixed costs used for new records must stay within the bounds
  // that the reader sets.
  EXPECT_TRUE(is_usable_record(make_password_record("pw12")));
}

// Makes a record with address space for 4 MiB more than is in use: too
// little for the hash's 19 MiB.
void make_record_short_of_memory() {
  // The first number in statm is the total virtual size of the process in pages, which is the
  // quantity RLIMIT_AS limits.
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t in_use = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  // 4u << 20 is 4194304 bytes. The limit has to sit above what is already mapped, so that small
  // allocations, such as those for the error message, can still succeed.
  const rlimit limit{in_use + (4u << 20), RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  // Expected not to return. If it did, EXPECT_EXIT would report that the statement ended without
  // exiting.
  make_password_record("pw12");
}

// The hash cannot fail at the fixed settings unless its memory cannot be
// had; then no record can be made at all, which is fatal, not a bad record.
TEST(PasswordHashDeathTest, HashThatCannotGetItsMemoryIsFatal) {
  // EXPECT_EXIT runs the call in a child process, so the lowered limit dies with it and can't
  // starve other tests. Both the exit code and the whole of stderr must fit, so a crash from
  // failed allocation elsewhere doesn't pass.
  EXPECT_EXIT(make_record_short_of_memory(), testing::ExitedWithCode(101),
              "^orvex-strov: fatal: hash: Memory allocation error\n$");
}

}  // namespace
}  // namespace strov
