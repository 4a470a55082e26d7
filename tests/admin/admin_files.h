// What the admin tests read and write of a data directory: whole files, and
// the accounts its users.json holds.

#ifndef STROV_TESTS_ADMIN_ADMIN_FILES_H_
#define STROV_TESTS_ADMIN_ADMIN_FILES_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/user_store.h"
#include "files/file_read.h"

namespace strov::test {

inline std::string read_text(const std::filesystem::path& path) { return read_whole_file(path).bytes; }

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The accounts of `data`/users.json; a file that does not parse fails the test.
inline UserStore accounts_in(const std::filesystem::path& data) {
  std::optional<UserStore> accounts = parse_users_file(read_text(data / "users.json"));
  EXPECT_TRUE(accounts) << read_text(data / "users.json");
  return accounts.value_or(UserStore{});
}

}  // namespace strov::test

#endif  // STROV_TESTS_ADMIN_ADMIN_FILES_H_
