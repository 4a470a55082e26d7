// Reading a stored Argon2 password record in PHC string form:
//   $<id>[$v=<version>][$<name>=<value>,...]$<salt>$<hash>
// Only the fields are read here; whether the Argon2 library accepts the
// costs and lengths is found out when the record is used.

#ifndef STROV_ACCOUNTS_PHC_RECORD_H_
#define STROV_ACCOUNTS_PHC_RECORD_H_

#include <argon2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strov {

// A parsed record. Binary fields hold decoded bytes, not Base64 text.
struct PhcRecord {
  argon2_type variant = Argon2_id;
  std::uint32_t version = 0;  // 16 or 19, as written in "v="
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;
  std::string hash;             // the Argon2 tag; its length is the output length
  std::string key_id;           // "keyid": read but unused, there is no secret key
  std::string associated_data;  // "data"
};

// The record `text` holds, or none when it does not follow the grammar:
// - id is exactly "argon2d", "argon2i" or "argon2id";
// - the version field, when present, is "v=16" or "v=19"; absent means 19;
// - the next field holding "=" is the parameter list: comma-separated
//   name=value pieces, in any order, each of m, t, p, keyid and data at most
//   once and no other name or empty piece; m, t and p are canonical decimal
//   numbers that fit in 32 bits, keyid and data strict Base64;
// - an absent m, t or p takes the server's own setting (password_settings.h),
//   as an absent version means 19;
// - salt and hash are strict Base64, and nothing follows the hash.
std::optional<PhcRecord> parse_phc_record(std::string_view text);

}  // namespace strov

#endif  // STROV_ACCOUNTS_PHC_RECORD_H_
