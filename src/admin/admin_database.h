// The database the admin command works on when STROV_DATABASE_URL is set:
// opened and brought to this program's schema, as a server does at start-up,
// so every subcommand works on an empty database too. The servers keep
// nothing of it in memory that a change here could be overwritten by, so
// they go on running.

#ifndef STROV_ADMIN_ADMIN_DATABASE_H_
#define STROV_ADMIN_ADMIN_DATABASE_H_

#include <optional>
#include <string>

#include "pg/connection.h"

namespace strov {

struct AdminDatabase {
  std::optional<pg::Connection> connection;  // set when open and at this program's schema
  std::string error;                         // otherwise why not; never holds a password
  // The schema is newer than this program knows (the error says so); it was
  // left as it was.
  bool schema_newer = false;
};

AdminDatabase open_admin_database(const std::string& conninfo);

// Runs `sql` (BEGIN, COMMIT, ROLLBACK and the like); its error, or empty.
std::string run_transaction_step(pg::Connection& connection, const std::string& sql);

// Opens a read-only transaction that sees one snapshot for all it reads,
// so a walk over accounts and worlds is consistent while servers write.
inline constexpr const char* kReadSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

}  // namespace strov

#endif  // STROV_ADMIN_ADMIN_DATABASE_H_
