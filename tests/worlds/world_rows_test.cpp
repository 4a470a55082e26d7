/*
 * Checks the stored world documents against a real PostgreSQL database: saving, loading, and the
 * version tag that rides along with each document. Every test opens its own database, gives it an
 * account where one is needed, then drives save_world_row and load_world_row and compares their
 * results with world_tag_of applied to the same bytes. Tag lists pass through the same parser
 * whether they condition a load or a save. Refusals are expected as flags on a result that has not
 * failed, so the tests check `failed` apart from `changed`, `account_gone` and `unchanged()`.
 */
#include "worlds/world_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "accounts/account_rows.h"
#include "pg/schema_database.h"
#include "pg/statement.h"

namespace strov {
namespace {

using namespace std::chrono_literals;

TagList tags(std::string_view fields) { return parse_tag_list(fields); }

// Gives the quoted form that a tag list accepts; the bare text of a tag, without its quotes,
// matches nothing in the cases below.
std::string quoted(const WorldTag& tag) { return entity_tag(tag); }

TEST(WorldRowsTest, DocumentsComeBackByteForByteWithTheVersionOfTheirBytes) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
  // The account exists but has no world yet: that is an empty result, not a failure.
  EXPECT_FALSE(load_world_row(db, "alice").failed);
  EXPECT_FALSE(load_world_row(db, "alice").document);
  EXPECT_FALSE(load_world_row(db, "alice").tag);

  std::string every_byte;
  // The counter is an int because an unsigned char could never reach 256. The document starts with
  // a NUL byte, so handling it as C text anywhere would cut it to nothing.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  const std::string big(4 * 1024 * 1024, 'x');
  // Each save replaces the one before, so the empty document follows 256 bytes and the short one
  // follows 4 MiB; leftovers would show. The empty document must load as a present, empty string:
  // a missing one would not compare equal to it.
  for (const std::string& document : {every_byte, std::string(), big, std::string("{\"a\":1}")}) {
    const WorldRowSave saved = save_world_row(db, "alice", document);
    ASSERT_FALSE(saved.failed) << saved.error;
    EXPECT_FALSE(saved.account_gone);
    EXPECT_EQ(saved.tag, world_tag_of(document));
    const WorldRowLoad loaded = load_world_row(db, "alice");
    ASSERT_FALSE(loaded.failed) << loaded.error;
    EXPECT_EQ(loaded.document, document);
    EXPECT_EQ(loaded.tag, world_tag_of(document));
  }
}

// A held document is the query's own memory: it stays the bytes loaded
// after its connection has run other statements and gone, on another
// thread, until the last copy of its owner goes.
TEST(WorldRowsTest, AHeldDocumentOutlivesItsConnectionOnAnyThread) {
  std::string first(3 * 1024 * 1024, 'a');
  // One distinct leading byte makes a view that starts at the wrong offset compare unequal.
  first.front() = '[';
  // Declared outside the block so that it is still there after the connection is destroyed at the
  // closing brace.
  std::optional<HeldDocument> held;
  {
    pg::Connection db = test::fresh_schema_connection();
    ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
    ASSERT_FALSE(save_world_row(db, "alice", first).failed);
    WorldRowHeldLoad loaded = load_world_row_held(db, "alice");
    ASSERT_FALSE(loaded.load.failed) << loaded.load.error;
    EXPECT_FALSE(loaded.load.document);  // left where it came, not copied out
    EXPECT_EQ(loaded.load.tag, world_tag_of(first));
    held = std::move(loaded.held);
    ASSERT_TRUE(held);
    // The next save and load on the same connection leave it as it was.
    ASSERT_FALSE(save_world_row(db, "alice", std::string(first.size(), 'b')).failed);
    // The new document has the same length as the first, so if its load reused the held memory,
    // the comparison on the thread below would meet b's.
    EXPECT_EQ(load_world_row_held(db, "alice").held->bytes.front(), 'b');
  }
  // The document moves into the closure while `first` is only referenced, which the immediate join
  // makes valid. Comparing inside EXPECT_TRUE keeps a failure from printing megabytes.
  std::thread([document = std::move(*held), &first] { EXPECT_TRUE(document.bytes == first); }).join();
}

// A reader takes memory for a document by its size before loading it: past
// the most it asks for, only the size and the version come out.
TEST(WorldRowsTest, ADocumentLargerThanAskedComesAsItsSizeAlone) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
  const std::string document(100'000, 'x');
  ASSERT_FALSE(save_world_row(db, "alice", document).failed);
  const std::string held = quoted(world_tag_of(document));
  struct Case {
    std::optional<std::uint64_t> at_most;
    std::optional<std::string> if_none_match;
    bool loaded;
    bool unchanged;
  };
  // The limit is inclusive: 100'000 loads the 100'000-byte document, 99'999 does not. A matching
  // tag reports unchanged whatever the limit. With limit 0 and another tag the document is absent
  // yet not unchanged, so a missing document alone does not mean a match.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false}, {100'000, std::nullopt, true, false},
      {99'999, std::nullopt, false, false},      {0, std::nullopt, false, false},
      {0, held, false, true},                    {std::nullopt, held, false, true},
      {0, std::string("\"other\""), false, false},
  };
  for (const Case& c : cases) {
    // With no limit, -1 converts to the largest unsigned value, so the label reads
    // 18446744073709551615.
    const std::string what = std::to_string(c.at_most.value_or(-1)) + " " + c.if_none_match.value_or("-");
    // No condition stays nullopt, which is distinct from a condition whose list is empty.
    const std::optional<TagList> condition = c.if_none_match ? std::optional(tags(*c.if_none_match)) : std::nullopt;
    const WorldRowLoad loaded = load_world_row(db, "alice", condition, c.at_most);
    ASSERT_FALSE(loaded.failed) << loaded.error;
    EXPECT_EQ(loaded.tag, world_tag_of(document)) << what;
    EXPECT_EQ(loaded.size, document.size()) << what;
    EXPECT_EQ(loaded.document.has_value(), c.loaded) << what;
    if (c.loaded) {
      EXPECT_EQ(loaded.document, document) << what;
    }
    EXPECT_EQ(loaded.unchanged(), c.unchanged) << what;
  }
}

TEST(WorldRowsTest, ASaveForAGoneAccountStoresNothing) {
  pg::Connection db = test::fresh_schema_connection();
  // An account that is gone is reported as such even under "*", and `changed` stays false: the two
  // refusals are not mixed.
  for (const std::optional<TagList>& if_match : {std::optional<TagList>(), std::optional(tags("*"))}) {
    const WorldRowSave saved = save_world_row(db, "nobody", "{}", if_match);
    EXPECT_FALSE(saved.failed) << saved.error;
    EXPECT_TRUE(saved.account_gone);
    EXPECT_FALSE(saved.changed);
    EXPECT_FALSE(load_world_row(db, "nobody").document);
  }
}

TEST(WorldRowsTest, AMatchingIfNoneMatchLeavesTheDocumentInTheDatabase) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
  const std::string document = "{\"castle\":[1,2,3]}";
  const WorldTag stored = world_tag_of(document);
  const std::string hex(stored.text());
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // No world: no list makes a 304 of a 404.
  EXPECT_FALSE(load_world_row(db, "alice", tags("*")).tag);
  ASSERT_FALSE(save_world_row(db, "alice", document).failed);

  struct Case {
    std::string fields;
    bool unchanged;
  };
  const Case cases[] = {
      {quoted(stored), true},
      {"W/" + quoted(stored), true},  // weak comparison
      {"\"other\", " + quoted(stored), true},
      {"*", true},
      {quoted(world_tag_of("{}")), false},
      {"\"" + upper + "\"", false},  // opaque: compared octet by octet
      {hex, false},                  // not an entity tag
      {"\"" + hex + "x\"", false},
      {"\"', true) OR true --\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const WorldRowLoad loaded = load_world_row(db, "alice", tags(c.fields));
    ASSERT_FALSE(loaded.failed) << c.fields << ": " << loaded.error;
    // The stored version comes back on a match and on a miss alike.
    EXPECT_EQ(loaded.tag, stored) << c.fields;
    EXPECT_EQ(loaded.unchanged(), c.unchanged) << c.fields;
    EXPECT_EQ(loaded.document, c.unchanged ? std::nullopt : std::optional(document)) << c.fields;
  }
}

TEST(WorldRowsTest, AConditionalSaveStoresOnlyOverAVersionItNames) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).created);
  // No world yet: not even "*" passes, and nothing is stored.
  for (std::string_view fields : {"*", "\"00000000000000000000000000000000\""}) {
    const WorldRowSave refused = save_world_row(db, "alice", "[0]", tags(fields));
    EXPECT_FALSE(refused.failed) << refused.error;
    EXPECT_TRUE(refused.changed) << fields;
    EXPECT_FALSE(refused.account_gone);
    EXPECT_FALSE(load_world_row(db, "alice").tag);
  }
  ASSERT_FALSE(save_world_row(db, "alice", "[1]").failed);

  // Each case's If-Match, made from the stored version's ETag; a save that
  // passes stores the next "[n]".
  struct Case {
    std::string_view what;
    // A function rather than a string, since the current tag depends on which earlier cases have
    // passed.
    std::function<std::string(const std::string& current)> fields;
    bool passes;
  };
  // Order matters. The first case replaces "[1]" with "[2]", which is what makes the tag of "[1]"
  // stale in the third. The list then stores "[3]" and "*" stores "[4]"; the last two are refused
  // and leave it there.
  const Case cases[] = {
      {"the stored version", [](const std::string& current) { return current; }, true},
      {"weak, so never", [](const std::string& current) { return "W/" + current; }, false},
      {"a stale version", [](const std::string&) { return quoted(world_tag_of("[1]")); }, false},
      {"one of a list", [](const std::string& current) { return "\"a\", " + current; }, true},
      {"any", [](const std::string&) { return std::string("*"); }, true},
      {"in upper case",
       [](const std::string& current) {
         std::string upper = current;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       },
       false},
      {"not a tag", [](const std::string& current) { return current.substr(1, 32); }, false},
  };
  int n = 1;
  for (const Case& c : cases) {
    const std::string before = "[" + std::to_string(n) + "]";
    const std::string next = "[" + std::to_string(n + 1) + "]";
    const WorldRowSave saved = save_world_row(db, "alice", next, tags(c.fields(quoted(world_tag_of(before)))));
    ASSERT_FALSE(saved.failed) << c.what << ": " << saved.error;
    EXPECT_EQ(saved.changed, !c.passes) << c.what;
    EXPECT_FALSE(saved.account_gone) << c.what;
    if (c.passes) {
      EXPECT_EQ(saved.tag, world_tag_of(next)) << c.what;
      // Advances only after a stored save, so `before` is the document in the database at the
      // start of each round.
      ++n;
    }
    EXPECT_EQ(load_world_row(db, "alice").document, c.passes ? next : before) << c.what;
  }
}

// Both saves name the version they read. The second waits on the first's
// row lock, then finds another version committed, and stores nothing.
TEST(WorldRowsTest, OfTwoSavesOverOneVersionOnlyTheFirstWins) {
  // All three connections must reach the same database, so the URL is kept and the schema is
  // migrated by hand.
  const std::string url = test::fresh_database_url();
  pg::Connection first = test::connect_or_fail(url);
  ASSERT_TRUE(pg::migrate_schema(first).ok());
  pg::Connection second = test::connect_or_fail(url);
  // A third connection is needed to look on: the first is inside a transaction and the second will
  // be blocked.
  pg::Connection watcher = test::connect_or_fail(url);
  ASSERT_TRUE(insert_account_with_session_row(first, "alice", "r", "h", 1).created);
  ASSERT_FALSE(save_world_row(first, "alice", "{\"v\":0}").failed);
  const TagList read = tags(quoted(world_tag_of("{\"v\":0}")));

  // The open transaction keeps the first save's row lock until the COMMIT below.
  ASSERT_TRUE(pg::run_statement(first, "BEGIN").ok());
  const WorldRowSave won = save_world_row(first, "alice", "{\"v\":1}", read);
  ASSERT_FALSE(won.failed) << won.error;
  ASSERT_FALSE(won.changed);
  std::future<WorldRowSave> racing =
      std::async(std::launch::async, [&] { return save_world_row(second, "alice", "{\"v\":2}", read); });
  // Commit only once the second save is waiting on the row.
  bool waiting = false;
  // Up to 500 polls, 10 ms apart: about five seconds before giving up.
  for (int i = 0; i < 500 && !waiting; ++i) {
    // Limited to this database, so lock waits elsewhere on the server are not counted.
    const pg::StatementResult blocked = pg::run_statement(
        watcher, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    waiting = blocked.ok() && pg::field_as_int(blocked.rows.at(0).at(0)) == 1;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  // Not an ASSERT: returning here would destroy the future, which waits for a save that cannot
  // finish until the first connection commits.
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(pg::run_statement(first, "COMMIT").ok());
  const WorldRowSave lost = racing.get();
  EXPECT_FALSE(lost.failed) << lost.error;
  EXPECT_TRUE(lost.changed);
  EXPECT_EQ(load_world_row(first, "alice").document, "{\"v\":1}");
}

// A database made by the first schema, with a world in it: the upgrade
// gives the row its version, and writes the old way keep it right.
TEST(WorldRowsTest, AnUpgradedDatabaseKnowsTheVersionsOfItsWorlds) {
  pg::Connection db = test::connect_or_fail(test::fresh_database_url());
  // Applies only the first migration, so the rows below are written before the later ones run.
  ASSERT_TRUE(pg::migrate_schema(db, pg::server_migrations().first(1)).ok());
  const std::string old_world = "{\"made\":\"before\"}";
  ASSERT_TRUE(pg::run_statement(db, "INSERT INTO accounts (name, record) VALUES ('alice', 'r')").ok());
  ASSERT_TRUE(pg::run_statement(db, "INSERT INTO worlds (name, document) VALUES ('alice', $1)",
                                {pg::bytes_param(old_world)})
                  .ok());
  const pg::SchemaOutcome upgraded = pg::migrate_schema(db);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error;
  // One migration was already in place, so the upgrade applies all the others: four, say, out of
  // five.
  EXPECT_EQ(upgraded.applied, static_cast<int>(pg::server_migrations().size()) - 1);
  WorldRowLoad loaded = load_world_row(db, "alice");
  EXPECT_EQ(loaded.tag, world_tag_of(old_world));
  EXPECT_EQ(loaded.document, old_world);

  // As a server still on the first schema's code saves.
  const std::string newer = "[\"saved by an older server\"]";
  // The upsert names only the document; the row's version has to follow without the writer
  // mentioning it.
  ASSERT_TRUE(pg::run_statement(db,
                                "INSERT INTO worlds (name, document) VALUES ('alice', $1)"
                                " ON CONFLICT (name) DO UPDATE SET document = EXCLUDED.document",
                                {pg::bytes_param(newer)})
                  .ok());
  // Conditional on the old version: had the row kept its old tag, this load would report a match
  // and bring no document.
  loaded = load_world_row(db, "alice", tags(quoted(world_tag_of(old_world))));
  EXPECT_EQ(loaded.tag, world_tag_of(newer));
  EXPECT_EQ(loaded.document, newer);
  // Nobody writes the version itself.
  EXPECT_FALSE(pg::run_statement(db, "UPDATE worlds SET tag = '\\x00'").ok());
}

}  // namespace
}  // namespace strov
