#include "pg/schema.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg/statement.h"
#include "pg/test_database.h"

namespace strov::pg {
namespace {

using test::connect_or_fail;
using test::fresh_database_url;

// Runs a query that should yield one row with an integer in its first field, and returns that
// integer. A failed query, another number of rows or a field that can't be read as an integer
// gives -1, which no count(*) can equal, so the caller's comparison fails too.
std::int64_t count_of(Connection& db, const std::string& sql) {
  StatementResult result = run_statement(db, sql);
  EXPECT_TRUE(result.ok()) << sql << ": " << result.error;
  return result.ok() && result.rows.size() == 1 ? field_as_int(result.rows[0][0]).value_or(-1) : -1;
}

// Migration 2 is not idempotent: were it run twice, `log` would show it.
constexpr Migration kCountingMigrations[] = {
    {1, "CREATE TABLE log (n integer)"},
    {2, "INSERT INTO log VALUES (2)"},
    {3, "INSERT INTO log VALUES (3); CREATE TABLE later (x integer)"},
};

// Takes one database through creation, a second run that finds nothing to do, and a deletion that
// shows the foreign keys at work. The SQLSTATE 23503 expected below is PostgreSQL's code for a
// foreign key violation.
TEST(SchemaTest, ServerSchemaIsCreatedOnceWithItsTablesAndCascades) {
  Connection db = connect_or_fail(fresh_database_url());
  SchemaOutcome first = migrate_schema(db);
  ASSERT_TRUE(first.ok()) << first.error;
  // Versions go up from 1 without a gap, so the last version is also the number of migrations.
  EXPECT_EQ(first.version, static_cast<int>(server_migrations().size()));
  EXPECT_EQ(first.applied, static_cast<int>(server_migrations().size()));
  SchemaOutcome again = migrate_schema(db);
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.version, first.version);
  EXPECT_EQ(again.applied, 0);

  // The documents are compressed with lz4 in their TOAST table.
  StatementResult compression = run_statement(db,
                                              "SELECT attcompression FROM pg_attribute "
                                              "WHERE attrelid = 'worlds'::regclass AND attname = 'document'");
  ASSERT_TRUE(compression.ok()) << compression.error;
  // The catalogue's code for lz4 is 'l'; pglz would be 'p'.
  EXPECT_EQ(compression.rows.at(0).at(0), "l");

  // An account's sessions and world go with it.
  ASSERT_TRUE(run_statement(db, "INSERT INTO accounts (name, record) VALUES ($1, $2), ($3, $2)",
                            {text_param("alice"), text_param("{}"), text_param("bob")})
                  .ok());
  ASSERT_TRUE(run_statement(db, "INSERT INTO sessions (token_hash, user_name, ends_at) VALUES ($1, $2, $3), ($4, $5, $3)",
                            {bytes_param("hash-a"), text_param("alice"), int8_param(1'900'000'000), bytes_param("hash-b"),
                             text_param("bob")})
                  .ok());
  ASSERT_TRUE(run_statement(db, "INSERT INTO worlds (name, document) VALUES ($1, $2)",
                            {text_param("alice"), bytes_param("{\"a\":1}")})
                  .ok());
  // This row belongs to no account; it is here to show that the deletion below leaves it alone.
  ASSERT_TRUE(run_statement(db, "INSERT INTO rate_counts (client_key, minute, count) VALUES ($1, $2, 1)",
                            {text_param("127.0.0.1"), int8_param(29'000'000)})
                  .ok());
  // No session or world without an account.
  EXPECT_EQ(run_statement(db, "INSERT INTO worlds (name, document) VALUES ($1, $2)",
                          {text_param("nobody"), bytes_param("{}")})
                .sqlstate,
            "23503");
  ASSERT_TRUE(run_statement(db, "DELETE FROM accounts WHERE name = $1", {text_param("alice")}).ok());
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM sessions WHERE user_name = 'alice'"), 0);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM worlds"), 0);
  // The session left is bob's: the cascade followed the deleted name and didn't empty the table.
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM rate_counts"), 1);
}

// Eight servers start on the same new database together, each with a connection of its own. Which
// of them does the work is left open; only the sum of what they applied is fixed.
TEST(SchemaTest, ServersMigratingAtOnceApplyEachMigrationOnce) {
  for (std::span<const Migration> migrations : {server_migrations(), std::span<const Migration>(kCountingMigrations)}) {
    const std::string conninfo = fresh_database_url();
    constexpr int kServers = 8;
    std::vector<Connection> connections;
    // Connecting happens before the threads exist, so its varying duration doesn't spread their
    // starts, and an exception from connect_or_fail is thrown in the test's own thread; leaving a
    // std::thread's function, it would end the program.
    for (int i = 0; i < kServers; ++i) connections.push_back(connect_or_fail(conninfo));
    std::vector<SchemaOutcome> outcomes(kServers);
    // Without the barrier the first thread could be done before the last one began, and the
    // migrations might never overlap.
    std::barrier start(kServers);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i) {
      // The index is copied because the loop changes it while earlier threads run. The rest is
      // shared by reference and outlives them, as they are joined below.
      servers.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes only its own element of a vector that already has its full size, so
        // no lock is needed.
        outcomes[i] = migrate_schema(connections[i], migrations);
      });
    }
    for (std::thread& server : servers) server.join();
    int applied = 0;
    for (const SchemaOutcome& outcome : outcomes) {
      EXPECT_TRUE(outcome.ok()) << outcome.error;
      EXPECT_EQ(outcome.version, migrations.back().version);
      applied += outcome.applied;
    }
    // For the counting list the eight applied counts must add up to 3; if each server had applied
    // everything, the sum would be 24.
    EXPECT_EQ(applied, migrations.back().version);
    EXPECT_EQ(count_of(connections[0], "SELECT count(*) FROM schema_version"), migrations.back().version);
    // Compares addresses to tell which list this round uses, since only the counting one has a log
    // table. Its migrations 2 and 3 insert one row each, hence 2.
    if (migrations.data() == kCountingMigrations) {
      EXPECT_EQ(count_of(connections[0], "SELECT count(*) FROM log"), 2);
    }
  }
}

TEST(SchemaTest, UpgradeAppliesOnlyWhatIsMissingAndANewerDatabaseIsRefused) {
  Connection db = connect_or_fail(fresh_database_url());
  const std::span<const Migration> all(kCountingMigrations);
  // Plays a server that knows version 1 only; the full list after it plays the upgraded one.
  SchemaOutcome old_server = migrate_schema(db, all.first(1));
  ASSERT_TRUE(old_server.ok()) << old_server.error;
  EXPECT_EQ(old_server.version, 1);
  SchemaOutcome new_server = migrate_schema(db, all);
  ASSERT_TRUE(new_server.ok()) << new_server.error;
  EXPECT_EQ(new_server.version, 3);
  EXPECT_EQ(new_server.applied, 2);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM log"), 2);

  // An older server meets the upgraded database: refused, nothing changed.
  SchemaOutcome refused = migrate_schema(db, all.first(2));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error, "schema version 3 is newer than this server's 2");
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM schema_version"), 3);
  // The same for the server's own list against a database from the future.
  ASSERT_TRUE(run_statement(db, "INSERT INTO schema_version (version) VALUES (999)").ok());
  SchemaOutcome future = migrate_schema(db);
  EXPECT_EQ(future.error,
            "schema version 999 is newer than this server's " + std::to_string(server_migrations().size()));
  // The connection is left outside any transaction, usable.
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM schema_version"), 4);
}

TEST(SchemaTest, AFailedMigrationLeavesTheDatabaseAsItWas) {
  Connection db = connect_or_fail(fresh_database_url());
  // Version 1 is valid and version 2 names a type that doesn't exist, so the failure comes when
  // one table has already been made.
  constexpr Migration broken[] = {
      {1, "CREATE TABLE first_step (x integer)"},
      {2, "CREATE TABLE second_step (x no_such_type)"},
  };
  SchemaOutcome outcome = migrate_schema(db, broken);
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error.find("migration to version 2"), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find("no_such_type"), std::string::npos) << outcome.error;
  // The whole run is undone, not just the migration that failed: the table of version 1 and the
  // version table are gone too.
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM pg_tables WHERE tablename IN ('first_step', 'schema_version')"), 0);

  // Version 3 stands where 2 is due. The list is refused without leaving a version table behind,
  // though its first entry is valid.
  constexpr Migration gap[] = {{1, "SELECT 1"}, {3, "SELECT 3"}};
  EXPECT_EQ(migrate_schema(db, gap).error, "migration 3 out of order");
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'schema_version'"), 0);
}

// Another server holding the migration lock (mid-migration, or hung): a start
// says so in one line and waits a bounded time; refused past it with nothing
// changed, it goes on as soon as the lock is let go within it.
TEST(SchemaTest, AHeldMigrationLockIsWaitedForABoundedTimeWithOneLine) {
  const std::string conninfo = fresh_database_url();
  Connection holder = connect_or_fail(conninfo);
  Connection db = connect_or_fail(conninfo);
  ASSERT_TRUE(run_statement(holder, "SELECT pg_advisory_lock(495940350838)").ok());
  std::mutex mutex;
  std::vector<std::string> lines;
  MigrationLockWait wait{.deadline = std::chrono::milliseconds(700), .waiting = [&](std::string_view line) {
                           std::lock_guard lock(mutex);
                           lines.emplace_back(line);
                         }};

  const auto started = std::chrono::steady_clock::now();
  SchemaOutcome refused = migrate_schema(db, server_migrations(), wait);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.error, "another server's schema migration still held its lock after 1 s");
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(lines, std::vector<std::string>{"waiting up to 1 s for another server's schema migration"});
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'schema_version'"), 0);

  lines.clear();
  wait.deadline = std::chrono::seconds(30);
  SchemaOutcome waited;
  std::thread server([&] { waited = migrate_schema(db, server_migrations(), wait); });
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(run_statement(holder, "SELECT pg_advisory_unlock(495940350838)").ok());
  server.join();
  EXPECT_TRUE(waited.ok()) << waited.error;
  EXPECT_EQ(waited.version, static_cast<int>(server_migrations().size()));
  EXPECT_EQ(lines.size(), 1u);

  // Free at once: no line, and the migrations' own locks had no deadline.
  lines.clear();
  EXPECT_TRUE(migrate_schema(db, server_migrations(), wait).ok());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(count_of(db, "SHOW lock_timeout"), 0);
}

}  // namespace
}  // namespace strov::pg
