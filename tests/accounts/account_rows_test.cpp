/*
 * Runs the SQL functions for accounts, sessions and worlds against a real PostgreSQL and holds
 * them to the rules the tables share: an account and its first session appear together, a deleted
 * account takes its sessions and world along, and a changed password record ends sessions. Results
 * keep a statement that failed apart from one that ran and found nothing to do. Later tests add a
 * further condition, a live session of the same user, and a race in which an account change has to
 * wait for a login's open transaction.
 */
#include "accounts/account_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pg/schema_database.h"
#include "pg/statement.h"
#include "sessions/session_rows.h"
#include "worlds/world_rows.h"

namespace strov {
namespace {

// -1 stands for no row or a field that is not a number. No count can be -1, so such a result can't
// pass for an expected 0.
std::int64_t count_rows(pg::Connection& connection, const std::string& sql) {
  pg::StatementResult result = pg::run_statement(connection, sql);
  EXPECT_TRUE(result.ok()) << result.error;
  return result.rows.empty() ? -1 : pg::field_as_int(result.rows[0][0]).value_or(-1);
}

TEST(AccountRowsTest, SignupMakesTheAccountAndItsSessionOrNeither) {
  pg::Connection db = test::fresh_schema_connection();
  const SignupInsert first = insert_account_with_session_row(db, "alice", "$argon2id$one", "hash-1", 1000);
  ASSERT_FALSE(first.failed) << first.error;
  EXPECT_TRUE(first.created);
  // A taken name is an ordinary answer: the statement succeeds, created is false, and neither the
  // new record nor hash-2 may be stored.
  const SignupInsert again = insert_account_with_session_row(db, "alice", "$argon2id$two", "hash-2", 1000);
  ASSERT_FALSE(again.failed) << again.error;
  EXPECT_FALSE(again.created);

  // The taken name kept its first record and got no second session.
  EXPECT_EQ(find_account_row(db, "alice").record, "$argon2id$one");
  EXPECT_FALSE(find_account_row(db, "bob").record);
  EXPECT_EQ(find_session_row(db, "hash-1").session->user, "alice");
  EXPECT_FALSE(find_session_row(db, "hash-2").session);
}

TEST(AccountRowsTest, DeletionTakesSessionsAndWorldAndARecordChangeEndsSessions) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r1", "a-1", 1000).created);
  ASSERT_TRUE(insert_account_with_session_row(db, "bob", "r2", "b-1", 1000).created);
  ASSERT_FALSE(save_world_row(db, "alice", "{}").failed);
  ASSERT_FALSE(save_world_row(db, "bob", "[]").failed);

  const AccountChange set = set_account_record_row(db, "bob", "r3");
  ASSERT_FALSE(set.failed) << set.error;
  EXPECT_TRUE(set.found);
  EXPECT_EQ(find_account_row(db, "bob").record, "r3");
  EXPECT_FALSE(find_session_row(db, "b-1").session);
  EXPECT_EQ(load_world_row(db, "bob").document, "[]");

  const AccountChange deleted = delete_account_row(db, "alice");
  ASSERT_FALSE(deleted.failed) << deleted.error;
  EXPECT_TRUE(deleted.found);
  EXPECT_FALSE(find_session_row(db, "a-1").session);
  EXPECT_FALSE(load_world_row(db, "alice").document);
  EXPECT_EQ(count_rows(db, "SELECT count(*) FROM worlds"), 1);

  EXPECT_FALSE(delete_account_row(db, "alice").found);
  EXPECT_FALSE(set_account_record_row(db, "nobody", "r").found);
  const AccountListing listed = list_account_rows(db);
  ASSERT_FALSE(listed.failed);
  ASSERT_EQ(listed.accounts.size(), 1u);
  EXPECT_EQ(listed.accounts.at("bob"), "r3");
}

// The user's own change: made only with their live session and the record
// their password was checked against; a password change keeps their session
// and ends the rest, a delete takes everything.
TEST(AccountRowsTest, OwnChangesNeedTheLiveSessionAndTheCheckedRecord) {
  // The first row meets both conditions; each of the others breaks exactly one. b-1 is live but
  // bob's, and r0 is not the record r1 that alice has, as if her password had changed after the
  // check.
  struct Case {
    const char* what;
    std::string_view token_hash;
    std::string_view checked_record;
    bool made;
  };
  const Case cases[] = {
      {"the caller's session and record", "a-1", "r1", true},
      {"a session that ended", "a-gone", "r1", false},
      {"another account's session", "b-1", "r1", false},
      {"a record changed since the check", "a-1", "r0", false},
  };
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (deleting ? ", delete" : ", password change"));
      // A fresh schema for each of the 2 x 4 = 8 runs, because a change that goes through would
      // leave alice without the rows the next case needs.
      pg::Connection db = test::fresh_schema_connection();
      ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r1", "a-1", 1000).created);
      ASSERT_TRUE(insert_session_row(db, "a-2", "alice", "r1", 1000).inserted);
      ASSERT_TRUE(insert_session_row(db, "a-gone", "alice", "r1", 1000).inserted);
      // Stored and then removed, so this hash did belong to alice and is refused only because it
      // is no longer live.
      ASSERT_TRUE(delete_session_row(db, "a-gone").removed);
      ASSERT_TRUE(insert_account_with_session_row(db, "bob", "r2", "b-1", 1000).created);
      ASSERT_FALSE(save_world_row(db, "alice", "{}").failed);
      const OwnSession own{.token_hash = c.token_hash, .checked_record = c.checked_record};

      const AccountChange change =
          deleting ? delete_account_and_world_row(db, "alice", own) : set_account_record_row(db, "alice", "r9", own);
      ASSERT_FALSE(change.failed) << change.error;
      EXPECT_EQ(change.found, c.made);
      EXPECT_TRUE(find_session_row(db, "b-1").session);
      if (!c.made) {
        EXPECT_EQ(find_account_row(db, "alice").record, "r1");
        EXPECT_TRUE(find_session_row(db, "a-1").session);
        EXPECT_TRUE(find_session_row(db, "a-2").session);
      } else if (deleting) {
        EXPECT_FALSE(find_account_row(db, "alice").record);
        EXPECT_FALSE(find_session_row(db, "a-1").session);
        EXPECT_FALSE(load_world_row(db, "alice").tag);
      } else {
        EXPECT_EQ(find_account_row(db, "alice").record, "r9");
        EXPECT_TRUE(find_session_row(db, "a-1").session);
        EXPECT_FALSE(find_session_row(db, "a-2").session);
      }
    }
  }
}

// A save with the request's session stores only while that session of the
// user is live; signing out everywhere ends the user's sessions only from a
// live one of theirs.
TEST(AccountRowsTest, SessionBoundSavesAndSignOutsNeedALiveSessionOfTheUser) {
  pg::Connection db = test::fresh_schema_connection();
  ASSERT_TRUE(insert_account_with_session_row(db, "alice", "r1", "a-1", 1000).created);
  ASSERT_TRUE(insert_session_row(db, "a-2", "alice", "r1", 1000).inserted);
  ASSERT_TRUE(insert_account_with_session_row(db, "bob", "r2", "b-1", 1000).created);
  TagList any;
  any.any = true;
  for (const std::optional<TagList>& if_match : {std::optional<TagList>(), std::optional<TagList>(any)}) {
    SCOPED_TRACE(if_match ? "If-Match: *" : "no If-Match");
    // Puts the document back to [0], so the [1] expected below must come from this round's save
    // and not from the round before.
    ASSERT_FALSE(save_world_row(db, "alice", "[0]").failed);
    const WorldRowSave saved = save_world_row(db, "alice", "[1]", if_match, "a-1");
    ASSERT_FALSE(saved.failed) << saved.error;
    EXPECT_FALSE(saved.account_gone || saved.changed);
    EXPECT_EQ(load_world_row(db, "alice").document, "[1]");
    // One session is live but bob's, the other doesn't exist. Both are reported as account_gone,
    // and the document stays as it was.
    for (std::string_view other : {"b-1", "nothing"}) {
      const WorldRowSave refused = save_world_row(db, "alice", "[2]", if_match, other);
      ASSERT_FALSE(refused.failed) << refused.error;
      EXPECT_TRUE(refused.account_gone) << other;
      EXPECT_EQ(load_world_row(db, "alice").document, "[1]");
    }
  }

  EXPECT_FALSE(delete_user_session_rows(db, "nothing").removed);
  const SessionDelete ended = delete_user_session_rows(db, "a-2");
  ASSERT_FALSE(ended.failed) << ended.error;
  EXPECT_TRUE(ended.removed);
  EXPECT_FALSE(find_session_row(db, "a-1").session);
  EXPECT_FALSE(find_session_row(db, "a-2").session);
  EXPECT_TRUE(find_session_row(db, "b-1").session);
  EXPECT_FALSE(delete_user_session_rows(db, "a-2").removed);
  const WorldRowSave after = save_world_row(db, "alice", "[3]", std::nullopt, "a-1");
  EXPECT_TRUE(after.account_gone);
  EXPECT_EQ(load_world_row(db, "alice").document, "[1]");
}

// A login's session insert that has locked the account (it is in flight,
// its transaction open here) when the password changes or the account goes:
// the change waits for it, and then ends the session it made as well.
TEST(AccountRowsTest, AChangeOfTheAccountEndsTheSessionOfAnInsertItWaitedFor) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<bool(pg::Connection&)> change;  // true: the account was found
  };
  const Case cases[] = {
      {"a new password", [](pg::Connection& db) { return set_account_record_row(db, "alice", "new").found; }},
      {"a deletion", [](pg::Connection& db) { return delete_account_row(db, "alice").found; }},
  };
  for (const Case& c : cases) {
    // Three connections to one database: login holds a transaction open, admin makes the change
    // that has to wait, and watcher looks on from outside both.
    const std::string url = test::fresh_database_url();
    pg::Connection login = test::connect_or_fail(url);
    ASSERT_TRUE(pg::migrate_schema(login).ok());
    pg::Connection admin = test::connect_or_fail(url);
    pg::Connection watcher = test::connect_or_fail(url);
    ASSERT_TRUE(insert_account_with_session_row(login, "alice", "old", "first", 1000).created);

    // Locks taken by the insert last until COMMIT, so leaving the transaction open is what keeps
    // the change waiting.
    ASSERT_TRUE(pg::run_statement(login, "BEGIN").ok());
    const SessionInsert inserted = insert_session_row(login, "in-flight", "alice", "old", 1000);
    ASSERT_FALSE(inserted.failed) << inserted.error;
    ASSERT_TRUE(inserted.inserted);
    // The change blocks until the login commits, so it needs a thread of its own. No other line
    // uses admin in the meantime, and get() below collects the result.
    std::future<bool> change = std::async(std::launch::async, [&] { return c.change(admin); });
    bool waiting = false;
    // Polls for up to about 500 x 10 ms = 5 s until one backend of this database waits for a lock.
    // Committing sooner could let the change start after the login had finished, and the wait
    // would go untested.
    for (int i = 0; i < 500 && !waiting; ++i) {
      const pg::StatementResult blocked = pg::run_statement(
          watcher,
          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
      waiting = blocked.ok() && pg::field_as_int(blocked.rows.at(0).at(0)) == 1;
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    // An EXPECT, because returning here would hang the test: the destructor of a future from
    // std::async waits for its thread, which waits for the lock this open transaction holds.
    EXPECT_TRUE(waiting) << c.what;
    ASSERT_TRUE(pg::run_statement(login, "COMMIT").ok());
    EXPECT_TRUE(change.get()) << c.what;
    EXPECT_FALSE(find_session_row(login, "in-flight").session) << c.what;
    EXPECT_EQ(count_rows(login, "SELECT count(*) FROM sessions"), 0) << c.what;

    // Afterwards the old record opens nothing.
    const SessionInsert late = insert_session_row(login, "late", "alice", "old", 1000);
    ASSERT_FALSE(late.failed) << late.error;
    EXPECT_FALSE(late.inserted) << c.what;
  }
}

TEST(AccountRowsTest, AFailedStatementIsAFailureNotAFinding) {
  pg::Connection db = test::fresh_schema_connection();
  // Without the table each of the account calls below is an SQL error. Reported as merely not
  // found, it would tell a caller that alice has no account.
  ASSERT_TRUE(pg::run_statement(db, "DROP TABLE accounts CASCADE").ok());
  EXPECT_TRUE(find_account_row(db, "alice").failed);
  EXPECT_TRUE(insert_account_with_session_row(db, "alice", "r", "h", 1).failed);
  EXPECT_TRUE(delete_account_row(db, "alice").failed);
  EXPECT_TRUE(set_account_record_row(db, "alice", "r").failed);
  // Its transaction was rolled back: the connection serves the next statement.
  EXPECT_TRUE(pg::run_statement(db, "SELECT 1").ok());
}

}  // namespace
}  // namespace strov
