/*
 * Sends statements to a real PostgreSQL and checks what comes back: run_commands for several
 * commands in one string, run_statement for a statement with parameters, and prepare_statement
 * followed by run_prepared. Values go in as parameters and are read back, in the default or the
 * binary format, to be compared with what was sent. The tests share one database, but each has its
 * own connection and a newly made items table, so none depends on another's rows.
 */
#include "pg/statement.h"

#include <gtest/gtest.h>

#include <random>

#include "pg/test_database.h"

namespace strov::pg {
namespace {

using test::connect_or_fail;
using test::fresh_database_url;

class StatementTest : public testing::Test {
 protected:
  // Runs once, before the suite's first test. Making the string here keeps fresh_database_url from
  // being called during static initialisation, before main.
  static void SetUpTestSuite() { conninfo_ = new std::string(fresh_database_url()); }
  static void TearDownTestSuite() { delete conninfo_; }
  // The database outlives each test, so the table left by the one before is dropped first. A
  // failed ASSERT here keeps the test's body from running.
  void SetUp() override {
    connection_.emplace(connect_or_fail(*conninfo_));
    StatementResult made = run_commands(*connection_,
                                        "DROP TABLE IF EXISTS items;"
                                        "CREATE TABLE items (id bigint PRIMARY KEY, label text, body bytea)");
    ASSERT_TRUE(made.ok()) << made.error;
  }
  Connection& db() { return *connection_; }

  static std::string* conninfo_;
  // Empty until SetUp connects. GoogleTest makes a new fixture for each test, so prepared
  // statements, which belong to a connection, don't carry over.
  std::optional<Connection> connection_;
};
std::string* StatementTest::conninfo_ = nullptr;

TEST_F(StatementTest, ByteaRoundTripsAnyBytesInBinaryForm) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // A 4 MiB document of every byte value, in no pattern a compressor could
  // make much of, and the same with long runs it compresses well.
  std::mt19937_64 random(42);
  std::string noise(4 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Each round adds 1000 copies of one byte and then the 256 different ones. The repeated byte
  // follows the length so far: 0 in the first round, 1256 % 256 = 232 in the second.
  std::string runs;
  while (runs.size() < (4u << 20)) runs += std::string(1000, static_cast<char>(runs.size() % 256)) + every_byte;
  // The empty document must come back as a value of no bytes and not as null, which the reading
  // loop checks before it compares.
  const std::string documents[] = {every_byte, noise, runs, ""};

  for (std::size_t i = 0; i < std::size(documents); ++i) {
    StatementResult stored = run_statement(db(), "INSERT INTO items (id, body) VALUES ($1, $2)",
                                           {int8_param(static_cast<std::int64_t>(i)), bytes_param(documents[i])});
    ASSERT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(stored.affected_rows, 1u);
  }
  for (std::size_t i = 0; i < std::size(documents); ++i) {
    // The binary format holds for both columns, so octet_length also arrives as four raw bytes,
    // the most significant first.
    StatementResult read = run_statement(db(), "SELECT body, octet_length(body) FROM items WHERE id = $1",
                                         {int8_param(static_cast<std::int64_t>(i))}, Format::binary);
    ASSERT_TRUE(read.ok()) << read.error;
    ASSERT_EQ(read.rows.size(), 1u);
    ASSERT_TRUE(read.rows[0][0]);
    // With EXPECT_EQ a failure would print megabytes of document.
    EXPECT_TRUE(*read.rows[0][0] == documents[i]) << "document " << i << " came back changed";
    // The server itself holds the bytes, not an escaped form of them.
    const std::string length = *read.rows[0][1];
    ASSERT_EQ(length.size(), 4u);
    // For the first document the bytes are 0, 0, 1, 0, and 1 << 8 gives 256. Each goes through
    // uint8_t first, because a char from 0x80 up may be negative and would fill the higher bits
    // with its sign.
    const std::uint32_t stored_length = (std::uint32_t(std::uint8_t(length[0])) << 24) |
                                        (std::uint32_t(std::uint8_t(length[1])) << 16) |
                                        (std::uint32_t(std::uint8_t(length[2])) << 8) | std::uint8_t(length[3]);
    EXPECT_EQ(stored_length, documents[i].size());
  }
}

TEST_F(StatementTest, HostileTextIsStoredVerbatim) {
  const std::string texts[] = {
      "'; DROP TABLE items; --",
      "O'Brien",
      "''",
      "\\",
      "\\x41",
      "E'\\n'",
      "$1",
      "$$ quoted $$",
      "\"double\"",
      "%s %n",
      "line\nbreak\ttab\r",
      "naïve ключ 名前 🌍",
      "",
  };
  // Ids count from 1 in the order of the array, so ORDER BY id returns the texts in that order,
  // and O'Brien, the second, has id 2.
  std::int64_t id = 0;
  for (const std::string& text : texts) {
    StatementResult stored =
        run_statement(db(), "INSERT INTO items (id, label) VALUES ($1, $2)", {int8_param(++id), text_param(text)});
    ASSERT_TRUE(stored.ok()) << text << ": " << stored.error;
  }
  StatementResult read = run_statement(db(), "SELECT label FROM items ORDER BY id");
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.rows.size(), std::size(texts));
  // A null field equals no string, so the empty text must come back as empty and not as null.
  for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(read.rows[i][0], texts[i]);
  // Found by value too: the comparison is on the text itself.
  StatementResult found = run_statement(db(), "SELECT id FROM items WHERE label = $1", {text_param("O'Brien")});
  ASSERT_TRUE(found.ok()) << found.error;
  ASSERT_EQ(found.rows.size(), 1u);
  EXPECT_EQ(field_as_int(found.rows[0][0]), 2);
}

TEST_F(StatementTest, PreparedStatementsNullsAndServerErrors) {
  StatementResult prepared = prepare_statement(db(), "put_item",
                                               "INSERT INTO items (id, label, body) VALUES ($1, $2, $3) "
                                               "ON CONFLICT (id) DO UPDATE SET label = excluded.label, body = excluded.body");
  ASSERT_TRUE(prepared.ok()) << prepared.error;
  // The length is given because the literal starts with a zero byte, where a string made from the
  // pointer alone would end.
  const std::string bytes("\0\xff\x01", 3);
  ASSERT_TRUE(run_prepared(db(), "put_item", {int8_param(7), text_param("first"), bytes_param(bytes)}).ok());
  // The id is the same as before, so ON CONFLICT replaces the row: its label becomes null and its
  // body six bytes long. With the next call that makes two rows, not three.
  ASSERT_TRUE(run_prepared(db(), "put_item", {int8_param(7), null_param(), bytes_param(bytes + bytes)}).ok());
  ASSERT_TRUE(run_prepared(db(), "put_item", {int8_param(-8), text_param("negative"), null_param()}).ok());

  StatementResult read = run_statement(db(), "SELECT id, label, body FROM items ORDER BY id", {}, Format::binary);
  ASSERT_TRUE(read.ok()) << read.error;
  ASSERT_EQ(read.rows.size(), 2u);
  // Row 0 is the one put last, as -8 sorts before 7.
  EXPECT_EQ(read.rows[0][1], "negative");
  EXPECT_EQ(read.rows[0][2], std::nullopt);
  EXPECT_EQ(read.rows[1][1], std::nullopt);
  EXPECT_EQ(read.rows[1][2], bytes + bytes);
  StatementResult ids = run_statement(db(), "SELECT id FROM items ORDER BY id");
  ASSERT_EQ(ids.rows.size(), 2u);
  EXPECT_EQ(field_as_int(ids.rows[0][0]), -8);
  EXPECT_EQ(field_as_int(ids.rows[1][0]), 7);

  // A server error is a value with its code, and the connection goes on.
  StatementResult duplicate =
      run_statement(db(), "INSERT INTO items (id) VALUES ($1)", {int8_param(7)});
  EXPECT_FALSE(duplicate.ok());
  // PostgreSQL's code for a unique violation; 26000 below is the one for a prepared statement it
  // doesn't know.
  EXPECT_EQ(duplicate.sqlstate, "23505");
  EXPECT_NE(duplicate.error.find("duplicate key"), std::string::npos) << duplicate.error;
  StatementResult unknown = run_prepared(db(), "no_such_statement");
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.sqlstate, "26000");
  EXPECT_TRUE(run_statement(db(), "SELECT 1").ok());
  EXPECT_TRUE(db().usable());
}

}  // namespace
}  // namespace strov::pg
