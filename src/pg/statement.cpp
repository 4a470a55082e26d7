/*
 * Sends SQL to PostgreSQL through libpq and turns what comes back into plain values. A result is
 * either copied out into rows and freed, or kept in libpq's memory and read in place; both ways
 * take their error and SQLSTATE from the same step, so failures look alike to callers. Named
 * statements are prepared on first use, and the connection remembers which names it holds. The
 * classifiers near the end rely on an empty SQLSTATE meaning that the server reported no code.
 */
#include "pg/statement.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>

#include "pg/param.h"
#include "pg/redact.h"

namespace strov::pg {
namespace {


// Takes a const pointer so that one deleter serves both OwnedResult and the shared pointer to
// const in KeptResult; PQclear wants a non-const one, hence the cast.
struct ResultFree {
  void operator()(const PGresult* result) const { PQclear(const_cast<PGresult*>(result)); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultFree>;

// The result's error and SQLSTATE, when it is not a success.
StatementResult status_of(Connection& connection, const PGresult* result) {
  StatementResult out;
  if (!result) {
    out.error = connection.error_message();
    // ok() is just an empty `error`, so a failure must never leave with no text: it would read as
    // success. The same holds for the status name used further down.
    if (out.error.empty()) out.error = "no result from the database";
    return out;
  }
  const ExecStatusType status = PQresultStatus(result);
  // Any other status is an error, even one without a message: an empty SQL string gives
  // PGRES_EMPTY_QUERY, and that name becomes the error text.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* known = PQpass(connection.raw());
    out.error = single_line(redact_password(PQresultErrorMessage(result), known ? known : ""));
    if (out.error.empty()) out.error = PQresStatus(status);
    // The field is null when libpq made the error itself; `sqlstate` then stays empty, which the
    // classifiers below take as a failed link.
    if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) out.sqlstate = state;
  }
  return out;
}

StatementResult read_result(Connection& connection, PGresult* raw_result) {
  // Owned before anything else happens, so the result is freed on the early return and also if
  // copying a row throws.
  OwnedResult result(raw_result);
  StatementResult out = status_of(connection, result.get());
  if (!out.ok()) return out;
  const int rows = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row& row = out.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // PQgetvalue gives an empty string for NULL too, so only this test keeps NULL apart from ''.
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        // The length is passed explicitly because a binary value may contain zero bytes.
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c), static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
      }
    }
  }
  // The count comes as text: "3" after an INSERT of three rows, and empty for a command without a
  // count, such as CREATE TABLE, which leaves 0.
  const char* affected = PQcmdTuples(result.get());
  if (affected && *affected) {
    std::from_chars(affected, affected + std::char_traits<char>::length(affected), out.affected_rows);
  }
  return out;
}

// Carries no SQLSTATE, so both classifiers count a missing connection as a link failure that may
// pass.
StatementResult no_connection() { return {"no database connection", {}, {}, 0}; }

}  // namespace


StatementResult run_statement(Connection& connection, const std::string& sql, const std::vector<Param>& params,
                              Format results) {
  if (!connection.raw()) return no_connection();
  const ParamArrays arrays = arrays_of(params);
  return read_result(connection,
                     PQexecParams(connection.raw(), sql.c_str(), static_cast<int>(params.size()), arrays.types.data(),
                                  arrays.values.data(), arrays.lengths.data(), arrays.formats.data(),
                                  static_cast<int>(results)));
}

StatementResult run_commands(Connection& connection, const std::string& sql) {
  if (!connection.raw()) return no_connection();
  // PQexec accepts several statements in one string, which PQexecParams refuses. It stops at the
  // first that fails, and that one's error is the result.
  return read_result(connection, PQexec(connection.raw(), sql.c_str()));
}

StatementResult prepare_statement(Connection& connection, const std::string& name, const std::string& sql,
                                  const std::vector<unsigned>& types) {
  if (!connection.raw()) return no_connection();
  const std::vector<Oid> oids(types.begin(), types.end());
  // A null type array leaves every parameter's type to the server.
  return read_result(connection, PQprepare(connection.raw(), name.c_str(), sql.c_str(), static_cast<int>(oids.size()),
                                           oids.empty() ? nullptr : oids.data()));
}

StatementResult run_prepared(Connection& connection, const std::string& name, const std::vector<Param>& params,
                             Format results) {
  if (!connection.raw()) return no_connection();
  const ParamArrays arrays = arrays_of(params);
  // No types are sent here: they were fixed when the name was prepared.
  return read_result(connection, PQexecPrepared(connection.raw(), name.c_str(), static_cast<int>(params.size()),
                                                arrays.values.data(), arrays.lengths.data(), arrays.formats.data(),
                                                static_cast<int>(results)));
}

StatementResult run_named(Connection& connection, const NamedStatement& statement, const std::vector<Param>& params,
                          Format results) {
  // The name alone decides: a second statement with the same name but other SQL would run the
  // first one's. It is noted only after a successful prepare, so a failed one is tried again on
  // the next call.
  if (!connection.has_prepared(statement.name)) {
    StatementResult prepared = prepare_statement(connection, statement.name, statement.sql);
    if (!prepared.ok()) return prepared;
    connection.note_prepared(statement.name);
  }
  return run_prepared(connection, statement.name, params, results);
}

int KeptResult::row_count() const {
  return result_ ? PQntuples(static_cast<const PGresult*>(result_.get())) : 0;
}

int KeptResult::column_count() const {
  return result_ ? PQnfields(static_cast<const PGresult*>(result_.get())) : 0;
}

std::optional<std::string_view> KeptResult::field(int row, int column) const {
  // A failed result counts zero rows and columns, so every position ends here. With two rows, row
  // 2 is already past the end.
  if (row < 0 || column < 0 || row >= row_count() || column >= column_count()) return std::nullopt;
  const PGresult* result = static_cast<const PGresult*>(result_.get());
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::string_view(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

KeptResult keep_result(Connection& connection, pg_result* raw_result) {
  OwnedResult result(raw_result);
  KeptResult kept;
  kept.status = status_of(connection, result.get());
  // Ownership moves to the shared pointer only on success; otherwise `result` frees the memory on
  // return and just the status survives.
  if (kept.ok()) kept.result_ = std::shared_ptr<const PGresult>(result.release(), ResultFree());
  return kept;
}

KeptResult run_named_kept(Connection& connection, const NamedStatement& statement, const std::vector<Param>& params,
                          Format results) {
  KeptResult kept;
  // Checked here because this function calls PQexecPrepared itself instead of going through
  // run_prepared.
  if (!connection.raw()) {
    kept.status = no_connection();
    return kept;
  }
  if (!connection.has_prepared(statement.name)) {
    StatementResult prepared = prepare_statement(connection, statement.name, statement.sql);
    if (!prepared.ok()) {
      kept.status = std::move(prepared);
      return kept;
    }
    connection.note_prepared(statement.name);
  }
  const ParamArrays arrays = arrays_of(params);
  return keep_result(connection, PQexecPrepared(connection.raw(), statement.name.c_str(), static_cast<int>(params.size()),
                                                arrays.values.data(), arrays.lengths.data(), arrays.formats.data(),
                                                static_cast<int>(results)));
}

bool is_transient_failure(const StatementResult& result) {
  if (result.ok()) return false;
  // No code at all: libpq itself failed, most often because the link did.
  if (result.sqlstate.size() < 2) return true;
  // "40P01" (deadlock) has class "40" and passes; "23505" (unique violation) has "23" and would
  // fail again.
  const std::string_view code_class = std::string_view(result.sqlstate).substr(0, 2);
  return code_class == "08" || code_class == "40" || code_class == "53" || code_class == "57";
}

bool is_link_failure(const StatementResult& result) {
  if (result.ok()) return false;
  if (result.sqlstate.size() < 2) return true;
  const std::string_view code = result.sqlstate;
  // Narrower than is_transient_failure: class 57 also holds "57014", a cancelled query, after
  // which the session is still usable.
  return code.substr(0, 2) == "08" || code == "57P01" || code == "57P02" || code == "57P03";
}

std::optional<std::int64_t> field_as_int(const Field& field) {
  if (!field) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  // The whole field must be the number: "12" gives 12, while "12a", an empty field or a value
  // beyond 64 bits gives nullopt.
  if (error != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return value;
}

}  // namespace strov::pg
