#include "pg/schema.h"

#include <algorithm>
#include <string>

#include "pg/statement.h"

namespace strov::pg {
namespace {

// The advisory lock's key, one bigint the whole database shares: any number
// the application uses for nothing else ("strov" in ASCII).
constexpr std::string_view kMigrationLockKey = "495940350838";

// Version 1: what accounts, sessions, rate counts and worlds need.
//
// - accounts: the name as the server keys it and the stored record text.
// - sessions: a hash of the token, never the token, so reading the table
//   does not open anyone's session; removed with their account. The index on
//   user_name serves ending a user's sessions and the cascade from accounts
//   (without it each account deletion scans the table); the one on ends_at
//   serves the sweep of ended sessions.
// - rate_counts: one row per client key and wall-clock minute.
// - worlds: the document as bytea, the only type that keeps any bytes as
//   they were (json and text refuse invalid UTF-8, jsonb rewrites). Compressed
//   with lz4 in its TOAST table: JSON shrinks severalfold, large saves are
//   bound by write-ahead log bandwidth, and lz4 costs little CPU (measured on
//   4 MiB documents it writes faster than uncompressed EXTERNAL storage,
//   which would save only the compression work).
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE accounts (
  name text PRIMARY KEY,
  record text NOT NULL
);
CREATE TABLE sessions (
  token_hash bytea PRIMARY KEY,
  user_name text NOT NULL REFERENCES accounts (name) ON DELETE CASCADE,
  ends_at bigint NOT NULL
);
CREATE INDEX sessions_user_name ON sessions (user_name);
CREATE INDEX sessions_ends_at ON sessions (ends_at);
CREATE TABLE rate_counts (
  client_key text NOT NULL,
  minute bigint NOT NULL,
  count integer NOT NULL,
  PRIMARY KEY (client_key, minute)
);
CREATE TABLE worlds (
  name text PRIMARY KEY REFERENCES accounts (name) ON DELETE CASCADE,
  document bytea COMPRESSION lz4 NOT NULL
);
)sql";

// Version 2: each world's version, the first 16 bytes of the SHA-256 of its
// document, as a stored generated column. One derivation, computed where the
// bytes are: PostgreSQL sets it on every write, also one by a server still on
// the code of version 1 during a rolling upgrade, so no write can leave a
// stale version; a conditional read or save compares it without touching
// the document, and the rows already there get theirs here (the table is
// rewritten once, under its lock).
constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE worlds ADD COLUMN tag bytea NOT NULL
  GENERATED ALWAYS AS (substring(sha256(document) from 1 for 16)) STORED;
)sql";

// Version 3: the order sessions were opened in, so that a user's 65th
// session ends the oldest even among sessions opened within one second (their
// ends are whole seconds). An identity column: the rows already there are
// numbered here, and every insert gets the next number by default, also one
// by a server still on the code of version 2 during a rolling upgrade, which
// names no such column.
constexpr std::string_view kVersion3 = R"sql(
ALTER TABLE sessions ADD COLUMN opened bigint GENERATED ALWAYS AS IDENTITY;
)sql";

constexpr Migration kServerMigrations[] = {{1, kVersion1}, {2, kVersion2}, {3, kVersion3}};

SchemaOutcome failed(Connection& connection, std::string error) {
  // Rolls back whatever the transaction did; a failed link has nothing to roll back.
  run_statement(connection, "ROLLBACK");
  return {std::move(error), 0, 0};
}

// The advisory lock, in the transaction begun: at once when it is free, else
// after one line, waiting at most the deadline (lock_timeout bounds an
// advisory lock's wait as any other; only for this statement, so the
// migrations' own locks are not cut short).
StatementResult take_migration_lock(Connection& connection, const MigrationLockWait& wait) {
  const std::string key(kMigrationLockKey);
  StatementResult step = run_statement(connection, "SELECT pg_try_advisory_xact_lock(" + key + ")");
  if (!step.ok() || (step.rows.size() == 1 && step.rows[0].size() == 1 && step.rows[0][0] == "t")) return step;
  const long long seconds = std::chrono::ceil<std::chrono::seconds>(wait.deadline).count();
  if (wait.waiting) {
    wait.waiting("waiting up to " + std::to_string(seconds) + " s for another server's schema migration");
  }
  // Whole milliseconds, a number this program wrote: nothing to quote.
  const long long milliseconds = std::max<long long>(1, wait.deadline.count());
  step = run_statement(connection, "SET LOCAL lock_timeout = " + std::to_string(milliseconds));
  if (!step.ok()) return step;
  step = run_statement(connection, "SELECT pg_advisory_xact_lock(" + key + ")");
  if (step.sqlstate == "55P03") {  // lock_not_available
    step.error = "another server's schema migration still held its lock after " + std::to_string(seconds) + " s";
    return step;
  }
  if (!step.ok()) return step;
  return run_statement(connection, "SET LOCAL lock_timeout TO DEFAULT");
}

}  // namespace

std::span<const Migration> server_migrations() { return kServerMigrations; }

SchemaOutcome migrate_schema(Connection& connection, std::span<const Migration> migrations,
                             const MigrationLockWait& wait) {
  const int known = migrations.empty() ? 0 : migrations.back().version;
  StatementResult step = run_statement(connection, "BEGIN");
  if (!step.ok()) return {step.error, 0, 0};
  // Every step after the lock sees what the servers before it committed.
  step = take_migration_lock(connection, wait);
  if (!step.ok()) return failed(connection, step.error);
  step = run_statement(connection,
                       "CREATE TABLE IF NOT EXISTS schema_version ("
                       " version integer PRIMARY KEY,"
                       " applied_at timestamptz NOT NULL DEFAULT now())");
  if (!step.ok()) return failed(connection, step.error);
  step = run_statement(connection, "SELECT coalesce(max(version), 0) FROM schema_version");
  if (!step.ok()) return failed(connection, step.error);
  const int current = step.rows.size() == 1 && step.rows[0].size() == 1
                          ? static_cast<int>(field_as_int(step.rows[0][0]).value_or(-1))
                          : -1;
  if (current < 0) return failed(connection, "unreadable schema version");
  if (current > known) {
    return failed(connection, "schema version " + std::to_string(current) + " is newer than this server's " +
                                  std::to_string(known));
  }
  int applied = 0;
  int previous = 0;
  for (const Migration& migration : migrations) {
    if (migration.version != previous + 1) {
      return failed(connection, "migration " + std::to_string(migration.version) + " out of order");
    }
    previous = migration.version;
    if (migration.version <= current) continue;
    step = run_commands(connection, std::string(migration.sql));
    if (!step.ok()) {
      return failed(connection, "migration to version " + std::to_string(migration.version) + ": " + step.error);
    }
    step = run_statement(connection, "INSERT INTO schema_version (version) VALUES ($1)",
                         {text_param(std::to_string(migration.version))});
    if (!step.ok()) return failed(connection, step.error);
    ++applied;
  }
  step = run_statement(connection, "COMMIT");
  if (!step.ok()) return failed(connection, step.error);
  return {{}, applied > 0 ? known : current, applied};
}

}  // namespace strov::pg
