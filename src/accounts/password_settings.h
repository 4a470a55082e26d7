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

}  // namespace strov

#endif  // STROV_ACCOUNTS_PASSWORD_SETTINGS_H_
