#include "accounts/password_hash.h"

#include <argon2.h>

#include <initializer_list>
#include <limits>
#include <string>

#include "accounts/base64.h"
#include "accounts/phc_record.h"
#include "server/fatal.h"
#include "sessions/random_bytes.h"

namespace strov {
namespace {

// The library takes non-const pointers but, with no clearing flags set,
// only reads the password, salt and associated data.
std::uint8_t* input_bytes(std::string_view bytes) {
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
}

// Every byte pair is looked at whatever the earlier ones held, so the time
// taken says nothing about where the tags first differ.
bool same_tag(std::string_view computed, std::string_view stored) {
  if (computed.size() != stored.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    difference |= static_cast<unsigned char>(computed[i]) ^ static_cast<unsigned char>(stored[i]);
  }
  return difference == 0;
}

}  // namespace

std::string make_password_record(std::string_view password) {
  const RandomBytes32 salt = random_bytes_32();
  static_assert(salt.size() == password_salt_bytes);
  std::string tag(password_tag_bytes, '\0');
  const int rc = argon2id_hash_raw(password_passes, password_memory_kib, password_lanes,
                                   password.data(), password.size(), salt.data(), salt.size(),
                                   tag.data(), tag.size());
  if (rc != ARGON2_OK) exit_fatal("hash", argon2_error_message(rc));

  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  return "$argon2id$v=" + std::to_string(password_argon2_version) +
         "$m=" + std::to_string(password_memory_kib) + ",t=" + std::to_string(password_passes) +
         ",p=" + std::to_string(password_lanes) + "$" + encode_base64(salt_bytes) + "$" +
         encode_base64(tag);
}

bool check_password(std::string_view password, std::string_view record) {
  const std::optional<PhcRecord> parsed = parse_phc_record(record);
  if (!parsed) return false;
  // The library counts lengths in 32 bits; nothing real comes near that.
  for (std::size_t size : {password.size(), parsed->salt.size(), parsed->hash.size(),
                           parsed->associated_data.size()}) {
    if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  }

  std::string computed(parsed->hash.size(), '\0');
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(computed.data());
  context.outlen = static_cast<std::uint32_t>(computed.size());
  context.pwd = input_bytes(password);
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = input_bytes(parsed->salt);
  context.saltlen = static_cast<std::uint32_t>(parsed->salt.size());
  context.ad = input_bytes(parsed->associated_data);
  context.adlen = static_cast<std::uint32_t>(parsed->associated_data.size());
  context.t_cost = parsed->passes;
  context.m_cost = parsed->memory_kib;
  context.lanes = parsed->lanes;
  // The lanes are filled one after another on this thread: the server hashes
  // on its main loop and starts no threads of its own.
  context.threads = 1;
  context.version = parsed->version;
  context.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&context, parsed->variant) != ARGON2_OK) return false;
  return same_tag(computed, parsed->hash);
}

}  // namespace strov
