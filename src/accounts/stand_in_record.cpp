/*
 * Assembles a PHC string from the server's own cost settings with constant salt and tag bytes, and
 * keeps one copy for the life of the program.
 */
#include "accounts/stand_in_record.h"

#include "accounts/base64.h"
#include "accounts/password_settings.h"

namespace strov {
namespace {

std::string make_stand_in_record() {
  const std::string salt(password_salt_bytes, 's');
  const std::string tag(password_tag_bytes, '\0');
  return "$argon2id$v=" + std::to_string(password_argon2_version) + "$m=" + std::to_string(password_memory_kib) +
         ",t=" + std::to_string(password_passes) + ",p=" + std::to_string(password_lanes) + "$" +
         encode_base64(salt) + "$" + encode_base64(tag);
}

}  // namespace

const std::string& stand_in_record() {
  // The language runs this initializer once, even when several threads arrive together.
  static const std::string record = make_stand_in_record();
  return record;
}

}  // namespace strov
