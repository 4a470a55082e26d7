// Password records: a password becomes an Argon2id PHC string with a fresh
// random salt, and a stored PHC string of any Argon2 variant, version or cost
// is checked against a password with the settings it names.

#ifndef STROV_ACCOUNTS_PASSWORD_HASH_H_
#define STROV_ACCOUNTS_PASSWORD_HASH_H_

#include <string>
#include <string_view>

#include "accounts/password_settings.h"

namespace strov {

// "$argon2id$v=19$m=19456,t=2,p=1$" + 43 characters of salt + "$" + 43 of
// tag, 118 in all. The password's bytes are hashed exactly as given. A
// failing random source or hash computation is fatal ("os rng", "hash"),
// so this returns only a usable record.
std::string make_password_record(std::string_view password);

// True when `record` is a PHC string of argon2d, argon2i or argon2id that
// parses (see phc_record.h) and the Argon2 tag it holds is the one computed
// from `password` with the record's own variant, version, costs, salt and
// associated data. Anything else, including a record the Argon2 library
// refuses, is simply false. The tags are compared in constant time. Runs on
// the calling thread only and writes nothing.
bool check_password(std::string_view password, std::string_view record);

// Whether check_password computes a tag for `record` at all: it parses, its
// costs are within the bounds of password_settings.h, and it meets the
// Argon2 library's own minimums (salt of 8 bytes, tag of 4, one lane, one
// pass, 8 KiB of memory per lane) and 32-bit lengths. For any other record
// check_password is false whatever the password: its account cannot be
// logged in to.
bool is_usable_record(std::string_view record);

}  // namespace strov

#endif  // STROV_ACCOUNTS_PASSWORD_HASH_H_
