#include "worlds/world_rows.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pg/statement.h"

namespace strov {
namespace {

// One shape for every GET: $2 is "*", $3 the listed versions in hex, $4 the
// most bytes wanted (-1: any). A match, or a document over $4, leaves the
// document unread: length() reads its size from the TOAST header, so a 304
// or a size moves none of it. The size comes as text, the one binary form
// that needs no decoding here.
const pg::NamedStatement load_statement{
    "strov_load_world",
    "SELECT tag, length(document)::text, matched,"
    " CASE WHEN matched OR ($4::bigint >= 0 AND length(document) > $4::bigint) THEN NULL ELSE document END"
    " FROM (SELECT tag, document, $2::boolean OR encode(tag, 'hex') = ANY ($3::text[]) AS matched"
    "  FROM worlds WHERE name = $1::text) AS stored"};

const pg::NamedStatement save_statement{
    "strov_save_world",
    "INSERT INTO worlds (name, document) VALUES ($1::text, $2::bytea)"
    " ON CONFLICT (name) DO UPDATE SET document = EXCLUDED.document RETURNING tag"};

// The check and the save in one UPDATE; when it changes no row, whether the
// account is still there tells a world changed from an account gone, in
// the same round trip.
const pg::NamedStatement save_if_statement{
    "strov_save_world_if",
    "WITH saved AS (UPDATE worlds SET document = $2::bytea"
    " WHERE name = $1::text AND ($3::boolean OR encode(tag, 'hex') = ANY ($4::text[])) RETURNING tag)"
    " SELECT (SELECT tag FROM saved), EXISTS (SELECT 1 FROM accounts WHERE name = $1::text)"};

// The same two, stored only while the session $5 (or $3) of the user is
// live: zero rows, or false in the second column, when it is not.
const std::string session_live = "EXISTS (SELECT 1 FROM sessions WHERE token_hash = $SESSION::bytea"
                                 " AND user_name = $1::text AND ends_at > " +
                                 std::string(pg::database_unix_seconds) + ")";

std::string with_session_param(std::string text, std::string_view number) {
  const std::string marker = "$SESSION";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), number);
  }
  return text;
}

const pg::NamedStatement session_save_statement{
    "strov_save_world_in_session",
    with_session_param("INSERT INTO worlds (name, document) SELECT $1::text, $2::bytea WHERE " + session_live +
                           " ON CONFLICT (name) DO UPDATE SET document = EXCLUDED.document RETURNING tag",
                       "$3")};

const pg::NamedStatement session_save_if_statement{
    "strov_save_world_if_in_session",
    with_session_param("WITH live AS (SELECT " + session_live +
                           " AS held), saved AS (UPDATE worlds SET document = $2::bytea"
                           " WHERE name = $1::text AND (SELECT held FROM live)"
                           " AND ($3::boolean OR encode(tag, 'hex') = ANY ($4::text[])) RETURNING tag)"
                           " SELECT (SELECT tag FROM saved), (SELECT held FROM live)",
                       "$5")};

// PostgreSQL's code for a foreign key that refers to no row.
constexpr std::string_view kForeignKeyViolation = "23503";

// A walk over every world runs these once per world: prepared once.
const pg::NamedStatement first_world_statement{"strov_first_world",
                                               "SELECT name, document FROM worlds ORDER BY name LIMIT 1"};
const pg::NamedStatement next_world_statement{
    "strov_next_world", "SELECT name, document FROM worlds WHERE name > $1::text ORDER BY name LIMIT 1"};

bool is_stored_form(std::string_view tag) {
  if (tag.size() != WorldTag().hex.size()) return false;
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The list's tags as a text array value, "{hex,hex}". Only tags of the form
// a stored version has can match one, so the others are left out, and what
// remains needs no quoting. `strong_only`: weak tags are left out too.
pg::Param tag_array(const std::optional<TagList>& list, bool strong_only) {
  std::string array = "{";
  if (list) {
    for (std::size_t i = 0; i < list->tags.size(); ++i) {
      if ((strong_only && list->weak[i]) || !is_stored_form(list->tags[i])) continue;
      if (array.size() > 1) array.push_back(',');
      array.append(list->tags[i]);
    }
  }
  array.push_back('}');
  return pg::text_param(array);
}

pg::Param any_param(const std::optional<TagList>& list) { return pg::text_param(list && list->any ? "true" : "false"); }

WorldRowSave save_failed(const pg::StatementResult& result) {
  WorldRowSave failed;
  failed.failed = true;
  failed.transient = pg::is_transient_failure(result);
  failed.error = result.error;
  return failed;
}

WorldRowSave unreadable_save() {
  WorldRowSave failed;
  failed.failed = true;
  failed.error = "unreadable world row";
  return failed;
}

}  // namespace

std::vector<pg::Param> world_load_params(std::string_view user, const std::optional<TagList>& if_none_match,
                                         std::optional<std::uint64_t> at_most_bytes) {
  const std::int64_t at_most =
      at_most_bytes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*at_most_bytes, INT64_MAX)) : -1;
  return {pg::text_param(user), any_param(if_none_match), tag_array(if_none_match, false), pg::int8_param(at_most)};
}

const pg::NamedStatement& world_load_statement() { return load_statement; }

WorldRowHeldLoad read_world_load(const pg::KeptResult& result) {
  WorldRowHeldLoad out;
  WorldRowLoad& loaded = out.load;
  if (!result.ok()) {
    loaded.failed = true;
    loaded.transient = pg::is_transient_failure(result.status);
    loaded.error = result.status.error;
    return out;
  }
  if (result.row_count() == 0) return out;
  const std::optional<std::string_view> tag_bytes = result.column_count() == 4 ? result.field(0, 0) : std::nullopt;
  std::optional<WorldTag> tag = tag_bytes ? world_tag_from_bytes(*tag_bytes) : std::nullopt;
  const std::optional<std::string_view> size_text = result.field(0, 1);
  std::int64_t size = -1;  // none: unreadable
  if (tag && size_text) size = pg::field_as_int(std::string(*size_text)).value_or(-1);
  const std::optional<std::string_view> matched = result.field(0, 2);
  if (size < 0 || !matched) {
    loaded.failed = true;
    loaded.error = "unreadable world row";
    return out;
  }
  loaded.tag = tag;
  loaded.size = static_cast<std::uint64_t>(size);
  // Binary boolean: one byte, 1 for true.
  loaded.client_holds = *matched == std::string_view("\x01", 1);
  if (std::optional<std::string_view> document = result.field(0, 3)) out.held = HeldDocument{result.owner(), *document};
  return out;
}

WorldRowHeldLoad load_world_row_held(pg::Connection& connection, std::string_view user,
                                     const std::optional<TagList>& if_none_match,
                                     std::optional<std::uint64_t> at_most_bytes) {
  // Binary results: the bytea arrives as its bytes, with no hex to undo.
  return read_world_load(pg::run_named_kept(connection, load_statement,
                                            world_load_params(user, if_none_match, at_most_bytes), pg::Format::binary));
}

WorldRowLoad load_world_row(pg::Connection& connection, std::string_view user,
                            const std::optional<TagList>& if_none_match, std::optional<std::uint64_t> at_most_bytes) {
  WorldRowHeldLoad held = load_world_row_held(connection, user, if_none_match, at_most_bytes);
  if (held.held) held.load.document = std::string(held.held->bytes);
  return std::move(held.load);
}

WorldRowSave save_world_row(pg::Connection& connection, std::string_view user, std::string_view document,
                            const std::optional<TagList>& if_match, std::optional<std::string_view> session_hash) {
  WorldRowSave outcome;
  if (!if_match) {
    std::vector<pg::Param> params = {pg::text_param(user), pg::borrowed_bytes_param(document)};
    if (session_hash) params.push_back(pg::bytes_param(*session_hash));
    pg::StatementResult result =
        pg::run_named(connection, session_hash ? session_save_statement : save_statement, params, pg::Format::binary);
    if (result.sqlstate == kForeignKeyViolation || (session_hash && result.ok() && result.rows.empty())) {
      outcome.account_gone = true;
      return outcome;
    }
    if (!result.ok()) return save_failed(result);
    std::optional<WorldTag> tag =
        result.rows.size() == 1 && result.rows[0].at(0) ? world_tag_from_bytes(*result.rows[0][0]) : std::nullopt;
    if (!tag) return unreadable_save();
    outcome.tag = *tag;
    return outcome;
  }
  std::vector<pg::Param> params = {pg::text_param(user), pg::borrowed_bytes_param(document), any_param(if_match),
                                   tag_array(if_match, true)};
  if (session_hash) params.push_back(pg::bytes_param(*session_hash));
  pg::StatementResult result = pg::run_named(
      connection, session_hash ? session_save_if_statement : save_if_statement, params, pg::Format::binary);
  if (!result.ok()) return save_failed(result);
  if (result.rows.size() != 1 || result.rows[0].size() != 2 || !result.rows[0][1]) return unreadable_save();
  const pg::Row& row = result.rows[0];
  if (!row[0]) {
    // Binary boolean: one byte, 1 for true.
    if (*row[1] == std::string_view("\x01", 1)) {
      outcome.changed = true;
    } else {
      outcome.account_gone = true;
    }
    return outcome;
  }
  std::optional<WorldTag> tag = world_tag_from_bytes(*row[0]);
  if (!tag) return unreadable_save();
  outcome.tag = *tag;
  return outcome;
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
