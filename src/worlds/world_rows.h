// Worlds kept in the database, for servers that share them: one row per
// account that has saved, the document as bytea, byte for byte as it was
// sent. A row goes with its account (a foreign key that cascades). Its
// version (world_version.h) is a column the database computes from the
// document on every write: these read it, and weigh a request's
// If-None-Match or If-Match against it inside the statement itself.
//
// These run on a database pool thread (or in the admin command) with their
// own connection; each is one statement.

#ifndef STROV_WORLDS_WORLD_ROWS_H_
#define STROV_WORLDS_WORLD_ROWS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"
#include "worlds/world_version.h"

namespace strov {

struct WorldRowLoad {
  bool failed = false;     // the statement did not run; `error` says why
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
  std::optional<WorldTag> tag;           // none: no saved world yet
  std::uint64_t size = 0;                // the stored document's bytes, when there is one
  bool client_holds = false;             // if_none_match named the stored version
  // None: no saved world, the client holds `tag`, or it is larger than asked.
  std::optional<std::string> document;

  // The client already holds the stored version: answered 304.
  bool unchanged() const { return tag && client_holds; }
};

// The user's world, its version and its size. With `if_none_match` (weak
// comparison, "*" naming any stored world), a match leaves the document in
// the database: only the version comes out. So does a document of more than
// `at_most_bytes`, read by its size alone, so that a reader can first take
// memory for it and then ask again with that much.
WorldRowLoad load_world_row(pg::Connection& connection, std::string_view user,
                            const std::optional<TagList>& if_none_match = std::nullopt,
                            std::optional<std::uint64_t> at_most_bytes = std::nullopt);

// A document left where libpq received it: `bytes` stay valid while any
// copy of `owner` lives, on any thread.
struct HeldDocument {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// load_world_row, with the document (`document` stays none) in `held`, so
// that a reply can be sent from the query's own memory.
struct WorldRowHeldLoad {
  WorldRowLoad load;
  std::optional<HeldDocument> held;
};
WorldRowHeldLoad load_world_row_held(pg::Connection& connection, std::string_view user,
                                     const std::optional<TagList>& if_none_match = std::nullopt,
                                     std::optional<std::uint64_t> at_most_bytes = std::nullopt);

// The same load in parts, for a link that sends statements itself (a
// pipeline, pg/pipeline.h): the statement, prepared there once, sent by
// name with these parameters in binary results, and its result read by
// read_world_load.
const pg::NamedStatement& world_load_statement();
std::vector<pg::Param> world_load_params(std::string_view user, const std::optional<TagList>& if_none_match,
                                         std::optional<std::uint64_t> at_most_bytes);
WorldRowHeldLoad read_world_load(const pg::KeptResult& result);

struct WorldRowSave {
  bool failed = false;     // the save did not commit; `error` says why
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
  bool account_gone = false;  // the user has no account (or session) any more; nothing saved
  bool changed = false;       // If-Match named no stored version; nothing saved
  WorldTag tag;               // the stored version, when saved
};

// Replaces the user's document, or stores its first one; a 200 may be sent
// once this returns without failure, as the row is committed. With
// `if_match` (strong comparison, "*" for any stored world) it replaces only a
// stored version named: the check is the UPDATE's own condition, so of two
// saves racing over one version the second re-checks the row the first
// committed, and fails. With `session_hash` (a request's), it stores only
// while that session of the user is live, read by the save's own statement:
// a logout answered on any server before the save refuses it
// (account_gone), at no extra round trip.
WorldRowSave save_world_row(pg::Connection& connection, std::string_view user, std::string_view document,
                            const std::optional<TagList>& if_match = std::nullopt,
                            std::optional<std::string_view> session_hash = std::nullopt);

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
