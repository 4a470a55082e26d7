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

// A walk over every world runs these once per world: prepared once.
const pg::NamedStatement first_world_statement{"strov_first_world",
                                               "SELECT name, document FROM worlds ORDER BY name LIMIT 1"};
const pg::NamedStatement next_world_statement{
    "strov_next_world", "SELECT name, document FROM worlds WHERE name > $1::text ORDER BY name LIMIT 1"};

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

NextWorldRow next_world_row(pg::Connection& connection, const std::optional<std::string>& after) {
  // Binary results: the name's text and the document's bytes as they are.
  pg::StatementResult result =
      after ? pg::run_named(connection, next_world_statement, {pg::text_param(*after)}, pg::Format::binary)
            : pg::run_named(connection, first_world_statement, {}, pg::Format::binary);
  if (!result.ok()) return {true, result.error, std::nullopt, {}};
  if (result.rows.empty()) return {};
  pg::Row& row = result.rows.front();
  if (row.size() != 2 || !row[0] || !row[1]) return {true, "unreadable world row", std::nullopt, {}};
  return {false, {}, std::move(row[0]), std::move(*row[1])};
}

}  // namespace strov
