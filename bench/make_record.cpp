// Prints an Argon2id PHC record of a password with the costs given, made by
// the Argon2 library itself, for putting by hand into a users.json: the
// server only ever writes records of its own settings.
// Usage: make_record <password> <memory KiB> <passes> <lanes>

#include <argon2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/random_bytes.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <password> <memory KiB> <passes> <lanes>\n", argv[0]);
    return 2;
  }
  const char* password = argv[1];
  const auto memory_kib = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto passes = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto lanes = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const strov::RandomBytes32 salt = strov::random_bytes_32();
  constexpr std::size_t tag_bytes = 32;
  const std::size_t encoded_size =
      argon2_encodedlen(passes, memory_kib, lanes, static_cast<std::uint32_t>(salt.size()), tag_bytes, Argon2_id);
  std::string encoded(encoded_size, '\0');
  const int rc = argon2id_hash_encoded(passes, memory_kib, lanes, password, std::strlen(password), salt.data(),
                                       salt.size(), tag_bytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    std::fprintf(stderr, "make_record: %s\n", argon2_error_message(rc));
    return 1;
  }
  std::printf("%s\n", encoded.c_str());
  return 0;
}
