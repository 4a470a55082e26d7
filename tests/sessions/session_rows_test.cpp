/*
 * Runs the session and rate queries against a database, with a connection from
 * fresh_schema_connection for each test that needs one. Times are plain numbers given by the test,
 * so ends and minutes do not depend on a clock. Results keep a failed query apart from one that
 * ran and changed nothing, which is why `failed` is often checked first.
 */
#include "sessions/session_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/account_rows.h"
#include "pg/schema_database.h"
#include "pg/statement.h"
#include "sessions/rate_rows.h"

namespace strov {
namespace {

TEST(SessionRowsTest, TheTokenHashIsSha256OfTheTokenText) {
  // SHA-256("abc"), the standard's own example.
  const std::string hash = session_token_hash("abc");
  // The hash is 32 raw bytes, not 64 hex digits, so single bytes are compared below.
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(hash[0]), 0xbau);
  EXPECT_EQ(static_cast<unsigned char>(hash[31]), 0xadu);
  EXPECT_NE(session_token_hash(std::string(64, 'a')), session_token_hash(std::string(64, 'b')));
}

TEST(SessionRowsTest, ASessionIsFoundUntilItEndsOrIsDeleted) {
  pg::Connection db = test::fresh_schema_connection();
  // The account is made together with its first session, so "alice" exists when the second is
  // inserted.
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "first", 2000).created);
  const SessionInsert second = insert_session_row(db, "second", "alice", 3000);
  ASSERT_FALSE(second.failed) << second.error;
  EXPECT_TRUE(second.inserted);

  EXPECT_EQ(find_session_row(db, "first", 1999).session->ends_at, 2000);
  EXPECT_FALSE(find_session_row(db, "first", 2000).session);  // from its end second on, no user
  EXPECT_FALSE(find_session_row(db, "unknown", 0).session);

  ASSERT_FALSE(delete_session_row(db, "second").failed);
  EXPECT_FALSE(find_session_row(db, "second", 0).session);

  // A user without an account gets no session.
  const SessionInsert orphan = insert_session_row(db, "third", "nobody", 3000);
  // An unknown user is an ordinary answer, not a failed query: `failed` and `inserted` are both
  // false.
  ASSERT_FALSE(orphan.failed) << orphan.error;
  EXPECT_FALSE(orphan.inserted);
}

TEST(SessionRowsTest, The65thSessionEndsTheOldest) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "s0", 1000).created);
  ASSERT_TRUE(insert_account_with_session_row(db, "bob", "r", "bob", 1000).created);
  // Alice opens s0 to s65, 66 in all. The limit is 64, so s64 pushes out s0 and s65 pushes out s1.
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(insert_session_row(db, "s" + std::to_string(i), "alice", 1000 + i).inserted);
  EXPECT_FALSE(find_session_row(db, "s0", 0).session);
  EXPECT_FALSE(find_session_row(db, "s1", 0).session);
  EXPECT_TRUE(find_session_row(db, "s2", 0).session);
  EXPECT_TRUE(find_session_row(db, "s65", 0).session);
  // Bob's session ends as early as s0 did, yet it stays, because the limit is counted per user.
  EXPECT_TRUE(find_session_row(db, "bob", 0).session);
  pg::StatementResult count = pg::run_statement(db, "SELECT count(*) FROM sessions WHERE user_name = 'alice'");
  EXPECT_EQ(pg::field_as_int(count.rows.at(0).at(0)), 64);
}

TEST(SessionRowsTest, TheSweepRemovesOnlyEndedSessionsAtMostTheLimit) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r", "s0", 100).created);
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(insert_session_row(db, "s" + std::to_string(i), "alice", 100 + i).inserted);
  // The ends run from 100 to 104. At 103 four sessions have ended, the one ending at 103 included,
  // and the limit of two splits them over two calls.
  const ExpiredSweep first = delete_expired_session_rows(db, 103, 2);
  ASSERT_FALSE(first.failed) << first.error;
  EXPECT_EQ(first.removed, 2u);
  EXPECT_EQ(delete_expired_session_rows(db, 103, 100).removed, 2u);  // s2 and s3
  EXPECT_TRUE(find_session_row(db, "s4", 0).session);
}

TEST(RateRowsTest, TwentyAttemptsAMinutePerKey) {
  pg::Connection db = test::fresh_schema_connection();
  // A multiple of 60, so the minute runs from 600 to 659.
  const std::int64_t minute_start = 600;
  for (int i = 0; i < 20; ++i) {
    const RateCount count = count_attempt_row(db, "10.0.0.1", minute_start + i);
    ASSERT_FALSE(count.failed) << count.error;
    EXPECT_TRUE(count.admitted) << i;
  }
  EXPECT_FALSE(count_attempt_row(db, "10.0.0.1", minute_start + 59).admitted);
  EXPECT_TRUE(count_attempt_row(db, "10.0.0.2", minute_start + 59).admitted);
  EXPECT_TRUE(count_attempt_row(db, "10.0.0.1", minute_start + 60).admitted);

  ASSERT_FALSE(delete_old_rate_rows(db, minute_start + 60).failed);
  pg::StatementResult left = pg::run_statement(db, "SELECT count(*) FROM rate_counts");
  EXPECT_EQ(pg::field_as_int(left.rows.at(0).at(0)), 1);
}

}  // namespace
}  // namespace strov
