/*
 * Runs the session and rate-limit statements against a real PostgreSQL schema, since the rules
 * under test depend on the database's rows and clock. Tests that need the database start from a
 * fresh schema connection, create an account together with its first session, then insert, find,
 * delete or sweep rows and check what the results report. Expected times are taken from the
 * database's clock, not this machine's, so the two clocks need not agree.
 */
#include "sessions/session_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "accounts/account_rows.h"
#include "pg/schema_database.h"
#include "pg/statement.h"
#include "sessions/rate_rows.h"

namespace strov {
namespace {

TEST(SessionRowsTest, TheTokenHashIsSha256OfTheTokenText) {
  // SHA-256("abc"), the standard's own example.
  const std::string hash = session_token_hash("abc");
  // The hash is the 32 raw bytes of the digest, not its 64 hexadecimal digits.
  ASSERT_EQ(hash.size(), 32u);
  // Plain char may be signed, where 0xba would become a negative number and not compare equal; the
  // cast prevents that.
  EXPECT_EQ(static_cast<unsigned char>(hash[0]), 0xbau);
  EXPECT_EQ(static_cast<unsigned char>(hash[31]), 0xadu);
  EXPECT_NE(session_token_hash(std::string(64, 'a')), session_token_hash(std::string(64, 'b')));
}

// The database's clock in Unix seconds.
std::int64_t database_now(pg::Connection& db) {
  // EXPECT is used because ASSERT can't be used in a function that returns a value. If the query
  // failed and gave no row, at(0) throws and so ends the test.
  const pg::StatementResult now = pg::run_statement(db, "SELECT " + std::string(pg::database_unix_seconds));
  EXPECT_TRUE(now.ok()) << now.error;
  return pg::field_as_int(now.rows.at(0).at(0)).value_or(-1);
}

TEST(SessionRowsTest, ASessionIsFoundUntilItEndsOrIsDeleted) {
  pg::Connection db = test::fresh_schema_connection();
  // Read before the inserts, so that before + 2000 is a lower bound for the first session's end.
  // The clock read after the lookup gives the upper bound.
  const std::int64_t before = database_now(db);
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "first", 2000).created);
  const SessionInsert second = insert_session_row(db, "second", "alice", "r", 3000);
  ASSERT_FALSE(second.failed) << second.error;
  EXPECT_TRUE(second.inserted);

  // Lifetimes run from the database's now.
  const SessionLookup first = find_session_row(db, "first");
  ASSERT_TRUE(first.session);
  EXPECT_GE(first.session->ends_at, before + 2000);
  EXPECT_LE(first.session->ends_at, database_now(db) + 2000);
  // Ten seconds of slack allow for a slow run between the insert and the lookup.
  EXPECT_GT(first.session->seconds_left, 1990);
  EXPECT_LE(first.session->seconds_left, 2000);
  EXPECT_FALSE(find_session_row(db, "unknown").session);
  // From its end second on, no user.
  ASSERT_TRUE(insert_session_row(db, "ended", "alice", "r", 0).inserted);
  EXPECT_FALSE(find_session_row(db, "ended").session);

  const SessionDelete deleted = delete_session_row(db, "second");
  ASSERT_FALSE(deleted.failed) << deleted.error;
  EXPECT_TRUE(deleted.removed);
  EXPECT_FALSE(find_session_row(db, "second").session);
  // Deleting a token that is already gone is no failure; it only reports that nothing was removed.
  EXPECT_FALSE(delete_session_row(db, "second").removed);
  EXPECT_FALSE(delete_session_row(db, "never-was").removed);
}

// A login checked its password against a record; its session opens only
// while the account still has that record.
TEST(SessionRowsTest, ASessionOpensOnlyOnTheRecordItsPasswordWasCheckedAgainst) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r1", "s0", 1000).created);
  struct Case {
    const char* what;
    const char* checked;
    bool opens;
  };
  const Case cases[] = {{"the current record", "r1", true}, {"another record", "r0", false}, {"no record", "", false}};
  for (const Case& c : cases) {
    const std::string token = std::string("t-") + c.what;
    const SessionInsert inserted = insert_session_row(db, token, "alice", c.checked, 1000);
    ASSERT_FALSE(inserted.failed) << inserted.error;
    EXPECT_EQ(inserted.inserted, c.opens) << c.what;
    EXPECT_EQ(find_session_row(db, token).session.has_value(), c.opens) << c.what;
  }
  // A user without an account gets no session.
  EXPECT_FALSE(insert_session_row(db, "orphan", "nobody", "r1", 1000).inserted);
  // Deleted and made again under the same name: the old check opens nothing.
  ASSERT_TRUE(delete_account_row(db, "alice").found);
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r2", "s-new", 1000).created);
  EXPECT_FALSE(insert_session_row(db, "stale", "alice", "r1", 1000).inserted);
  EXPECT_TRUE(insert_session_row(db, "fresh", "alice", "r2", 1000).inserted);
}

TEST(SessionRowsTest, The65thSessionEndsTheOldest) {
  struct Case {
    const char* what;
    int lifetime_step;  // seconds between the ends of consecutive sessions
  };
  // Ends in whole seconds alike: only the order of opening tells the oldest.
  const Case cases[] = {{"ends a second apart", 1}, {"ends in the same second", 0}, {"later opened ends sooner", -1}};
  for (const Case& c : cases) {
    pg::Connection db = test::fresh_schema_connection();
    ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "s0", 100'000).created);
    ASSERT_TRUE(insert_account_with_session_row(db, "bob", "r", "bob", 100'000).created);
    // With s0 these make 66 sessions, two over the limit of 64, so s0 and s1 have to go and s2 is
    // the oldest left. With a step of -1, s65 ends at 100,000 - 65 = 99,935 seconds, the soonest
    // of all, and must still survive.
    for (int i = 1; i <= 65; ++i) {
      ASSERT_TRUE(insert_session_row(db, "s" + std::to_string(i), "alice", "r", 100'000 + i * c.lifetime_step).inserted);
    }
    EXPECT_FALSE(find_session_row(db, "s0").session) << c.what;
    EXPECT_FALSE(find_session_row(db, "s1").session) << c.what;
    EXPECT_TRUE(find_session_row(db, "s2").session) << c.what;
    EXPECT_TRUE(find_session_row(db, "s65").session) << c.what;
    // The limit counts per user: bob's session is older than all but one of alice's and stays.
    EXPECT_TRUE(find_session_row(db, "bob").session) << c.what;
    pg::StatementResult count = pg::run_statement(db, "SELECT count(*) FROM sessions WHERE user_name = 'alice'");
    EXPECT_EQ(pg::field_as_int(count.rows.at(0).at(0)), 64) << c.what;
  }
}

TEST(SessionRowsTest, TheSweepRemovesOnlyEndedSessionsAtMostTheLimit) {
  pg::Connection db = test::fresh_schema_connection();
  // A negative lifetime puts the end in the past at once, so the test has ended rows without
  // waiting. Of s0 to s4, only s4 with its 1000 seconds is live.
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "s0", -10).created);
  const int lifetimes[] = {-9, -8, 0, 1000};
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(insert_session_row(db, "s" + std::to_string(i), "alice", "r", lifetimes[i - 1]).inserted);
  const RowCount live = count_live_session_rows(db);
  ASSERT_FALSE(live.failed) << live.error;
  EXPECT_EQ(live.count, 1);
  const ExpiredSweep first = delete_expired_session_rows(db, 2);
  ASSERT_FALSE(first.failed) << first.error;
  EXPECT_EQ(first.removed, 2u);
  EXPECT_EQ(delete_expired_session_rows(db, 100).removed, 2u);  // s2 and s3
  EXPECT_TRUE(find_session_row(db, "s4").session);
  EXPECT_EQ(count_live_session_rows(db).count, 1);
}

TEST(RateRowsTest, TwentyAttemptsAMinutePerKeyByTheDatabasesClock) {
  pg::Connection db = test::fresh_schema_connection();
  // Counted within one minute of the database's clock: not right before one ends.
  const std::int64_t into_minute = database_now(db) % 60;
  // Sleeps into the first second or so of the next minute: at 55 seconds it waits 61 - 55 = 6.
  // Otherwise at least about ten seconds remain for the attempts below.
  if (into_minute > 50) std::this_thread::sleep_for(std::chrono::seconds(61 - into_minute));
  for (int i = 0; i < 20; ++i) {
    const RateCount count = count_attempt_row(db, "10.0.0.1");
    ASSERT_FALSE(count.failed) << count.error;
    EXPECT_TRUE(count.admitted) << i;
  }
  const RateCount refused = count_attempt_row(db, "10.0.0.1");
  EXPECT_FALSE(refused.admitted);
  // What a refusal is told to wait: to the database's next minute.
  const std::int64_t wait = 60 - database_now(db) % 60;
  EXPECT_GE(refused.seconds_to_next_minute, wait);
  EXPECT_LE(refused.seconds_to_next_minute, wait + 1);
  EXPECT_TRUE(count_attempt_row(db, "10.0.0.2").admitted);

  // A past minute's count goes with the sweep; this minute's stays.
  ASSERT_TRUE(pg::run_statement(db, "INSERT INTO rate_counts VALUES ('10.0.0.3', $1, 5)",
                                {pg::int8_param(database_now(db) / 60 - 1)})
                  .ok());
  ASSERT_FALSE(delete_old_rate_rows(db).failed);
  pg::StatementResult left = pg::run_statement(db, "SELECT count(*) FROM rate_counts");
  EXPECT_EQ(pg::field_as_int(left.rows.at(0).at(0)), 2);
}

}  // namespace
}  // namespace strov
