// A connection in libpq's pipeline mode, driven by the event loop that owns
// it: statements go out without waiting for the ones before them, and their
// results come back in the order sent. Nothing here blocks. The owner sends
// statements, ends a batch with sync() (the statements of one batch run in
// one implicit transaction; each still sees what had committed when it
// started, as PostgreSQL's READ COMMITTED does), waits for the socket to be
// writable while flush() says more is to go, and readable while results are
// owed; then read_input() and next_result().
//
// A statement that fails makes the rest of its batch fail too (libpq's
// pipeline abort), each with an error result of its own; the next batch
// runs as ever.
//
// One thread at a time, as any connection; the pipeline may move between
// threads while nothing is under way.

#ifndef STROV_PG_PIPELINE_H_
#define STROV_PG_PIPELINE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"

namespace strov::pg {

// The SQLSTATE a statement of an aborted batch gets: PostgreSQL's own for a
// statement in a transaction that already failed. It did not run.
inline constexpr std::string_view not_run_sqlstate = "25P02";

class Pipeline {
 public:
  // Puts `connection` (open, in no transaction, its statements prepared) in
  // non-blocking pipeline mode; on failure, why.
  static std::variant<Pipeline, std::string> start(Connection connection);

  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;

  // The connection's socket, for the owner to wait on; libpq closes it.
  int socket() const;
  // Queues the statement prepared under `name`; false when libpq refused it
  // (the link is gone: see error_message).
  bool send(const std::string& name, const std::vector<Param>& params, Format results);
  // Queues the preparing of `statement` (its parameters' types inferred);
  // its result comes as a statement's does.
  bool prepare(const NamedStatement& statement);
  // Ends the batch of the statements queued since the last sync, and starts
  // sending it. False when the link is gone.
  bool sync();
  enum class Flush { done, more, failed };
  // Sends what is queued; `more`: wait until the socket is writable (and
  // read what arrives meanwhile) and call again.
  Flush flush();
  // Reads what has arrived; false when the link failed.
  bool read_input();
  // The result of the oldest statement still owed, once it has come whole;
  // none while it has not, or when nothing is owed. A statement of an
  // aborted batch gets an error result with not_run_sqlstate.
  std::optional<KeptResult> next_result();

  // Statements sent whose results have not been taken.
  std::size_t owed() const { return owed_; }
  // Whether libpq's input no longer matches what was sent (never expected):
  // the owner then treats the link as failed.
  bool out_of_step() const { return out_of_step_; }
  std::string error_message() const { return connection_.error_message(); }
  // Whether the link is up as far as libpq last saw.
  bool usable() const { return connection_.usable(); }

 private:
  explicit Pipeline(Connection connection) : connection_(std::move(connection)) {}

  // What libpq owes, in order: a statement's results, or a batch's end.
  enum class Owed { statement, sync };

  Connection connection_;
  std::deque<Owed> expected_;
  std::size_t owed_ = 0;  // statements in expected_
  // The front statement's result, taken; it is handed over at the end
  // marker that follows it.
  std::optional<KeptResult> front_result_;
  bool out_of_step_ = false;
};

}  // namespace strov::pg

#endif  // STROV_PG_PIPELINE_H_
