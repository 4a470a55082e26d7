// Worlds kept in the database, for servers that share them: one row per
// account that has saved, the document as bytea, byte for byte as it was
// sent. A row goes with its account (a foreign key that cascades).
//
// These run on a database pool thread (or in the admin command) with their
// own connection; each is one statement.

#ifndef STROV_WORLDS_WORLD_ROWS_H_
#define STROV_WORLDS_WORLD_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pg/connection.h"

namespace strov {

struct WorldRowLoad {
  bool failed = false;     // the statement did not run; `error` says why
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
  std::optional<std::string> document;  // none: no saved world yet
};

WorldRowLoad load_world_row(pg::Connection& connection, std::string_view user);

struct WorldRowSave {
  bool failed = false;     // the save did not commit; `error` says why
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
  bool account_gone = false;  // the user has no account any more; nothing saved
};

// Replaces the user's document, or stores its first one; a 200 may be sent
// once this returns without failure, as the row is committed.
WorldRowSave save_world_row(pg::Connection& connection, std::string_view user, std::string_view document);

struct NextWorldRow {
  bool failed = false;  // the statement did not run; `error` says why
  std::string error;
  std::optional<std::string> user;  // none: no world after the one asked for
  std::string document;
};

// The world whose user comes first after `after` in the name column's order
// (the very first when `after` is none), found by the primary key's index:
// calling it again with each user returned reads every world once, one
// document in memory at a time, however many there are. Inside a REPEATABLE
// READ transaction the walk sees one snapshot.
NextWorldRow next_world_row(pg::Connection& connection, const std::optional<std::string>& after);

}  // namespace strov

#endif  // STROV_WORLDS_WORLD_ROWS_H_
