/*
 * Opens the database for the admin command and brings its schema up to date before handing the
 * connection over. The recorded version is read first, and only a database that is not newer than
 * the known migrations goes on to migrate_schema. Every failure comes back as an error text
 * without a connection, and a newer schema is flagged apart from the rest.
 */
#include "admin/admin_database.h"

#include "pg/schema.h"
#include "pg/statement.h"

namespace strov {
namespace {

// The schema's version as recorded (0 when nothing is), before any change;
// none when it cannot be read (`error` says why).
std::optional<int> recorded_schema_version(pg::Connection& connection, std::string& error) {
  // to_regclass gives null for a table that does not exist instead of failing the statement, so a
  // fresh database is told from a broken one.
  pg::StatementResult exists = pg::run_statement(connection, "SELECT to_regclass('schema_version') IS NOT NULL");
  if (!exists.ok() || exists.rows.size() != 1) {
    error = exists.ok() ? "unreadable schema" : exists.error;
    return std::nullopt;
  }
  if (exists.rows[0].at(0) != std::optional<std::string>("t")) return 0;
  // max over an empty table is null; coalesce turns that into 0, the same answer as for a missing
  // table.
  pg::StatementResult version = pg::run_statement(connection, "SELECT coalesce(max(version), 0) FROM schema_version");
  const std::optional<std::int64_t> number =
      version.ok() && version.rows.size() == 1 ? pg::field_as_int(version.rows[0].at(0)) : std::nullopt;
  if (!number) {
    error = version.ok() ? "unreadable schema version" : version.error;
    return std::nullopt;
  }
  return static_cast<int>(*number);
}

}  // namespace

AdminDatabase open_admin_database(const std::string& conninfo) {
  pg::Connected connected = pg::connect_database(conninfo);
  if (!connected.connection) return {std::nullopt, "can't open database: " + connected.error, false};
  pg::Connection& connection = *connected.connection;

  // Checked apart from the migration, so that check can say it as a finding.
  const std::span<const pg::Migration> known = pg::server_migrations();
  // Takes the last migration as the newest, so the list must stay in rising order of version.
  const int known_version = known.empty() ? 0 : known.back().version;
  std::string error;
  const std::optional<int> recorded = recorded_schema_version(connection, error);
  if (!recorded) return {std::nullopt, "can't open database: " + error, false};
  // With 7 recorded and 5 known, this returns before migrate_schema runs. Equal or lower versions,
  // 0 included, go on to it.
  if (*recorded > known_version) {
    return {std::nullopt,
            "the database's schema version " + std::to_string(*recorded) + " is newer than this program's " +
                std::to_string(known_version) + " (use the admin command of the server that made it); nothing changed",
            true};
  }
  const pg::SchemaOutcome schema = pg::migrate_schema(connection, known);
  if (!schema.ok()) return {std::nullopt, "can't open database: " + schema.error, false};
  return {std::move(connected.connection), {}, false};
}

std::string run_transaction_step(pg::Connection& connection, const std::string& sql) {
  return pg::run_statement(connection, sql).error;
}

}  // namespace strov
