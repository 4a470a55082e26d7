#include "worlds/world_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/account_rows.h"
#include "pg/schema_database.h"

namespace strov {
namespace {

TEST(WorldRowsTest, DocumentsComeBackByteForByteAndTheLaterSaveWins) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
  EXPECT_FALSE(load_world_row(db, "alice").failed);
  EXPECT_FALSE(load_world_row(db, "alice").document);

  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  const std::string big(4 * 1024 * 1024, 'x');
  for (const std::string& document : {every_byte, std::string(), big, std::string("{\"a\":1}")}) {
    const WorldRowSave saved = save_world_row(db, "alice", document);
    ASSERT_FALSE(saved.failed) << saved.error;
    EXPECT_FALSE(saved.account_gone);
    const WorldRowLoad loaded = load_world_row(db, "alice");
    ASSERT_FALSE(loaded.failed) << loaded.error;
    EXPECT_EQ(loaded.document, document);
  }
}

TEST(WorldRowsTest, ASaveForAGoneAccountStoresNothing) {
  pg::Connection db = test::fresh_schema_connection();
  const WorldRowSave saved = save_world_row(db, "nobody", "{}");
  EXPECT_FALSE(saved.failed) << saved.error;
  EXPECT_TRUE(saved.account_gone);
  EXPECT_FALSE(load_world_row(db, "nobody").document);
}

}  // namespace
}  // namespace strov
