// The end-to-end suites about the API run once per way of keeping data: on
// a data directory, and on PostgreSQL (a fresh database of the program's one
// shared server per test). Tests about the files themselves stay outside.

#ifndef STROV_TESTS_E2E_STORAGE_MODE_H_
#define STROV_TESTS_E2E_STORAGE_MODE_H_

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "support/server_process.h"
#include "support/shared_postgres.h"

namespace strov::test {

enum class StorageMode { files, database };

// One table, two rows. ctest runs the database row in entries of its own
// (one PostgreSQL each), filtered by the "/database" at the end of the names.
inline constexpr StorageMode kStorageModes[] = {StorageMode::files, StorageMode::database};

inline std::string storage_mode_text(StorageMode mode) { return mode == StorageMode::files ? "files" : "database"; }
inline std::string storage_mode_name(const testing::TestParamInfo<StorageMode>& info) {
  return storage_mode_text(info.param);
}
inline void PrintTo(StorageMode mode, std::ostream* out) { *out << storage_mode_text(mode); }

class StorageModeTest : public testing::TestWithParam<StorageMode> {
 protected:
  bool on_files() const { return GetParam() == StorageMode::files; }

  // `options` for one of this test's servers: in the database row, all of
  // them on the same database, made on first use.
  TestServerOptions server_options(TestServerOptions options = {}) {
    if (!on_files()) {
      if (!database_url_) database_url_ = fresh_database_url();
      options.database_url = database_url_;
    }
    return options;
  }

 private:
  std::optional<std::string> database_url_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_E2E_STORAGE_MODE_H_
