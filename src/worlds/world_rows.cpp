#include "worlds/world_rows.h"

#include "pg/statement.h"

namespace strov {
namespace {

const pg::NamedStatement load_statement{"strov_load_world", "SELECT document FROM worlds WHERE name = $1::text"};

const pg::NamedStatement save_statement{
    "strov_save_world",
    "INSERT INTO worlds (name, document) VALUES ($1::text, $2::bytea)"
    " ON CONFLICT (name) DO UPDATE SET document = EXCLUDED.document"};

// PostgreSQL's code for a foreign key that refers to no row.
constexpr std::string_view kForeignKeyViolation = "23503";

}  // namespace

WorldRowLoad load_world_row(pg::Connection& connection, std::string_view user) {
  // Binary results: the bytea arrives as its bytes, with no hex to undo.
  pg::StatementResult result =
      pg::run_named(connection, load_statement, {pg::text_param(user)}, pg::Format::binary);
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, std::nullopt};
  if (result.rows.empty()) return {};
  if (!result.rows.front().at(0)) return {true, false, "unreadable world row", std::nullopt};
  return {false, false, {}, std::move(*result.rows.front()[0])};
}

WorldRowSave save_world_row(pg::Connection& connection, std::string_view user, std::string_view document) {
  const pg::StatementResult result =
      pg::run_named(connection, save_statement, {pg::text_param(user), pg::bytes_param(document)});
  if (result.sqlstate == kForeignKeyViolation) return {false, false, {}, true};
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, false};
  return {};
}

}  // namespace strov
