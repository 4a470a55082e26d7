// The Argon2id settings of every password record this server makes, shared by
// the hashing and by the reading of stored records, where an absent cost
// means the server's own.

#ifndef STROV_ACCOUNTS_PASSWORD_SETTINGS_H_
#define STROV_ACCOUNTS_PASSWORD_SETTINGS_H_

#include <cstddef>
#include <cstdint>

namespace strov {

// The settings of every record this server makes. They are fixed: there is
// no configuration for them, and older records keep the settings they name.
inline constexpr std::uint32_t password_argon2_version = 19;  // 0x13
inline constexpr std::uint32_t password_memory_kib = 19456;   // 19 MiB
inline constexpr std::uint32_t password_passes = 2;
inline constexpr std::uint32_t password_lanes = 1;
inline constexpr std::size_t password_salt_bytes = 32;
inline constexpr std::size_t password_tag_bytes = 32;

// The costs a stored record may name. A record outside them is refused like
// a wrong password, without hashing: a record with t=4294967295 would never
// finish, and one with m near 4 TiB would take the machine's memory. The
// bounds admit every setting in common use: RFC 9106's two recommendations
// (t=1, p=4, m=2 GiB; t=3, p=4, m=64 MiB), OWASP's list (m=7 to 46 MiB, t=1
// to 5, p=1), and what common libraries write by default (up to t=4 with
// m=1 GiB, the heaviest of them). Memory times passes is bounded too, since
// that is what the hash's time grows with.
inline constexpr std::uint32_t max_record_memory_kib = 2 * 1024 * 1024;  // 2 GiB
inline constexpr std::uint32_t max_record_passes = 10;
inline constexpr std::uint32_t max_record_lanes = 16;
inline constexpr std::uint64_t max_record_memory_passes_kib = 4 * 1024 * 1024;  // 1 GiB x 4, 2 GiB x 2

}  // namespace strov

#endif  // STROV_ACCOUNTS_PASSWORD_SETTINGS_H_
