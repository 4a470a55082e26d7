// Running one SQL statement with its values passed apart from the text
// (libpq's parameters: nothing a client sends is ever spliced into SQL), and
// its result read into plain values.

#ifndef STROV_PG_STATEMENT_H_
#define STROV_PG_STATEMENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/connection.h"
#include "pg/param.h"

struct pg_result;  // libpq's PGresult, kept out of this header's includers

namespace strov::pg {


// The database's own clock in whole Unix seconds, for statements about time:
// every server sharing the database then agrees on what has ended and which
// minute it is, whatever its own clock says.
inline constexpr std::string_view database_unix_seconds = "floor(extract(epoch FROM now()))::bigint";

using Field = std::optional<std::string>;  // nullopt is SQL NULL
using Row = std::vector<Field>;

struct StatementResult {
  std::string error;     // empty on success; the server's or libpq's message
  std::string sqlstate;  // the five-character code of a server error ("40P01"), else empty
  std::vector<Row> rows;
  std::uint64_t affected_rows = 0;  // for INSERT, UPDATE, DELETE
  bool ok() const { return error.empty(); }
};

// Runs `sql` ($1, $2, ... for `params`) and returns every row, each field in
// `results` form: text gives PostgreSQL's textual form (a bytea in hex), so
// a caller reading bytea asks for binary (where integers come big-endian).
StatementResult run_statement(Connection& connection, const std::string& sql, const std::vector<Param>& params = {},
                              Format results = Format::text);

// Runs `sql`, one or more statements of fixed text with no parameters (a
// migration), and returns the last one's result.
StatementResult run_commands(Connection& connection, const std::string& sql);

// Prepares `sql` under `name` on this connection, for run_prepared. The
// parameters' types are `types` (OIDs, 0 = inferred), inferred from where each
// goes when none are given; a binary value must match its parameter's type.
StatementResult prepare_statement(Connection& connection, const std::string& name, const std::string& sql,
                                  const std::vector<unsigned>& types = {});
StatementResult run_prepared(Connection& connection, const std::string& name, const std::vector<Param>& params = {},
                             Format results = Format::text);

// A statement the server runs often: prepared once per connection under
// `name`, then run by name, so the server parses and plans it once.
struct NamedStatement {
  std::string name;
  std::string sql;
};

// Prepares `statement` on `connection` the first time it is run there, then
// runs it like run_prepared.
StatementResult run_named(Connection& connection, const NamedStatement& statement,
                          const std::vector<Param>& params = {}, Format results = Format::text);

// A statement's result left in libpq's memory, its fields read in place: for
// a large value passed on as it is (a document sent to a client), so that it
// is never copied out. Copies share the result; its memory goes with the
// last of them, on whichever thread that is (a result needs no connection).
class KeptResult;
KeptResult keep_result(Connection& connection, pg_result* result);

class KeptResult {
 public:
  // `status` carries the error and SQLSTATE; its rows stay empty.
  StatementResult status;

  bool ok() const { return status.ok(); }
  int row_count() const;
  int column_count() const;
  // A field's bytes as they came (in the statement's results format);
  // nullopt for SQL NULL or a row or column past the end. Valid while this
  // result, or any copy of `owner()`, lives.
  std::optional<std::string_view> field(int row, int column) const;
  // What keeps every field's bytes alive.
  std::shared_ptr<const void> owner() const { return result_; }

 private:
  friend KeptResult keep_result(Connection&, pg_result*);
  std::shared_ptr<const void> result_;  // a PGresult
};

// A result libpq made on `connection` (none: libpq's error), kept: its
// status read, its memory owned from here on. For a caller that drives
// libpq itself (pipeline.h).
KeptResult keep_result(Connection& connection, pg_result* result);

// run_named, with the result kept as libpq made it.
KeptResult run_named_kept(Connection& connection, const NamedStatement& statement,
                          const std::vector<Param>& params = {}, Format results = Format::text);

// Whether a statement failed for a reason that passes by itself (the link,
// a timeout, a server shutting down or short of resources, a deadlock), so
// that trying again later may succeed: SQLSTATE classes 08, 40, 53, 57.
bool is_transient_failure(const StatementResult& result);

// Whether a statement failed because its link went: libpq's own failure (no
// SQLSTATE), a connection exception (class 08), or the server ending the
// session (57P01-57P03: shut down, crashed, not accepting connections). The
// statement may or may not have run; a read may simply be sent again
// elsewhere.
bool is_link_failure(const StatementResult& result);

// A bigint field read in text form; nullopt when NULL or not a number.
std::optional<std::int64_t> field_as_int(const Field& field);

}  // namespace strov::pg

#endif  // STROV_PG_STATEMENT_H_
