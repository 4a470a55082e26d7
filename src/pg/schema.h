// The database's tables, created and upgraded by numbered migrations. The
// table schema_version records each migration applied; a server applies the
// ones it knows and the database lacks, all in one transaction that holds a
// transaction-scoped advisory lock, so servers starting at once take turns
// and each migration runs exactly once. A server that finds the lock held
// says so once and waits for it a bounded time: another server may be in a
// long migration (one that rewrites the worlds table), or hung holding it.

#ifndef STROV_PG_SCHEMA_H_
#define STROV_PG_SCHEMA_H_

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pg/connection.h"

namespace strov::pg {

struct Migration {
  int version;           // 1, 2, 3, ... in order, none skipped
  std::string_view sql;  // one or more statements, run without parameters
};

// The server's migrations, oldest first.
std::span<const Migration> server_migrations();

struct SchemaOutcome {
  std::string error;  // empty on success
  int version = 0;    // the database's version afterwards (on success)
  int applied = 0;    // how many migrations this call applied
  bool ok() const { return error.empty(); }
};

// How long a start waits for another server's migration by default: longer
// than a migration rewriting a large worlds table is expected to take, short
// enough that a server stuck behind a hung one fails visibly within a minute.
inline constexpr std::chrono::seconds kMigrationLockWait{60};

struct MigrationLockWait {
  std::chrono::milliseconds deadline = kMigrationLockWait;
  // Told, once, when another session holds the lock and the wait begins.
  std::function<void(std::string_view line)> waiting;
};

// Brings the database on `connection` to the last of `migrations`. A database
// already at it is left alone; one at a later version than the list knows is
// the error "schema version N is newer than this server's M", and nothing is
// changed. On any error the transaction is rolled back whole; a lock still
// held by another session after `wait.deadline` is the error "another
// server's schema migration still held its lock after N s".
SchemaOutcome migrate_schema(Connection& connection, std::span<const Migration> migrations = server_migrations(),
                             const MigrationLockWait& wait = {});

}  // namespace strov::pg

#endif  // STROV_PG_SCHEMA_H_
