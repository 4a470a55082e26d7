#include "pg/pipeline.h"

#include <libpq-fe.h>

#include <utility>

#include "pg/param.h"

namespace strov::pg {

std::variant<Pipeline, std::string> Pipeline::start(Connection connection) {
  if (!connection.raw() || !connection.usable()) return std::string("no database connection");
  if (PQsetnonblocking(connection.raw(), 1) != 0 || PQenterPipelineMode(connection.raw()) != 1) {
    std::string error = connection.error_message();
    return error.empty() ? std::string("can't enter pipeline mode") : error;
  }
  return Pipeline(std::move(connection));
}

int Pipeline::socket() const { return PQsocket(connection_.raw()); }

bool Pipeline::send(const std::string& name, const std::vector<Param>& params, Format results) {
  const ParamArrays arrays = arrays_of(params);
  if (PQsendQueryPrepared(connection_.raw(), name.c_str(), static_cast<int>(params.size()), arrays.values.data(),
                          arrays.lengths.data(), arrays.formats.data(), static_cast<int>(results)) != 1) {
    return false;
  }
  expected_.push_back(Owed::statement);
  ++owed_;
  return true;
}

bool Pipeline::prepare(const NamedStatement& statement) {
  if (PQsendPrepare(connection_.raw(), statement.name.c_str(), statement.sql.c_str(), 0, nullptr) != 1) return false;
  expected_.push_back(Owed::statement);
  ++owed_;
  return true;
}

bool Pipeline::sync() {
  if (PQpipelineSync(connection_.raw()) != 1) return false;
  expected_.push_back(Owed::sync);
  return true;
}

Pipeline::Flush Pipeline::flush() {
  switch (PQflush(connection_.raw())) {
    case 0:
      return Flush::done;
    case 1:
      return Flush::more;
    default:
      return Flush::failed;
  }
}

bool Pipeline::read_input() { return PQconsumeInput(connection_.raw()) == 1; }

// libpq hands over, per statement, its result and then a null marking the
// end of that statement's results; per batch, a sync result (no null after
// it). Anything else means the two sides disagree on what was sent.
std::optional<KeptResult> Pipeline::next_result() {
  while (!expected_.empty() && !out_of_step_ && PQisBusy(connection_.raw()) == 0) {
    PGresult* result = PQgetResult(connection_.raw());
    const bool is_sync = result != nullptr && PQresultStatus(result) == PGRES_PIPELINE_SYNC;
    if (expected_.front() == Owed::sync) {
      if (!is_sync) {
        if (result != nullptr) PQclear(result);
        out_of_step_ = true;
        break;
      }
      PQclear(result);
      expected_.pop_front();
      continue;
    }
    if (is_sync) {
      PQclear(result);
      out_of_step_ = true;
      break;
    }
    if (result != nullptr) {
      // A statement has one result; a second would be libpq's own error
      // about the first, and the first already tells the caller.
      if (!front_result_) {
        const bool not_run = PQresultStatus(result) == PGRES_PIPELINE_ABORTED;
        front_result_ = keep_result(connection_, result);
        if (not_run) {
          front_result_->status.error = "not run: an earlier statement of its batch failed";
          front_result_->status.sqlstate = std::string(not_run_sqlstate);
        }
      } else {
        PQclear(result);
      }
      continue;
    }
    // The end of the front statement's results.
    expected_.pop_front();
    --owed_;
    std::optional<KeptResult> taken = std::move(front_result_);
    front_result_.reset();
    if (!taken) {
      taken.emplace();
      taken->status.error = "no result from the database";
    }
    return taken;
  }
  return std::nullopt;
}

}  // namespace strov::pg
