#include "pg/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "pg/statement.h"
#include "pg/test_database.h"

namespace strov::pg {
namespace {

using test::PostgresServer;
using test::shared_postgres;

std::string uri_for(int port, std::string_view password) {
  return "postgresql://" + std::string(PostgresServer::kRole) + ":" + std::string(password) + "@127.0.0.1:" +
         std::to_string(port) + "/" + std::string(PostgresServer::kDatabase);
}

TEST(ConnectionTest, ConnectsWithAKeyValueStringOrAUri) {
  for (const std::string& conninfo :
       {shared_postgres().connection_string(), uri_for(shared_postgres().port(), PostgresServer::kPassword)}) {
    Connected connected = connect_database(conninfo);
    ASSERT_TRUE(connected.connection) << connected.error;
    EXPECT_TRUE(connected.connection->usable());
    StatementResult result = run_statement(*connected.connection, "SELECT current_user");
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.rows.at(0).at(0), std::string(PostgresServer::kRole));
  }
}

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(ConnectionTest, FailuresAreErrorValuesThatNeverShowThePassword) {
  const std::string wrong = "Wrong-Pass'word-91";
  const int port = shared_postgres().port();
  const int nobody = closed_port();
  struct Case {
    std::string conninfo;
    std::string secret;
    std::string expected;  // a part of the error
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + std::to_string(port) + " dbname=strov_test user=strov_test password='Wrong-Pass\\'word-91'",
       wrong, "password authentication failed"},
      {uri_for(port, "Wrong-Uri-Pass-91"), "Wrong-Uri-Pass-91", "password authentication failed"},
      {uri_for(nobody, "Unreachable-Pass-91"), "Unreachable-Pass-91", "Connection refused"},
      {"host=127.0.0.1 port=" + std::to_string(nobody) + " password=Unreachable-Kv-91", "Unreachable-Kv-91",
       "Connection refused"},
      // libpq's parse error quotes the word after the space: the password's tail.
      {"host=127.0.0.1 password=Split Secret-Tail-91", "Secret-Tail-91", "invalid connection string"},
      {"postgresql://u:Bad-Port-Pass-91@127.0.0.1:notaport/d", "Bad-Port-Pass-91", "invalid integer value \"notaport\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Connected connected = connect_database(c.conninfo);
    EXPECT_FALSE(connected.connection);
    EXPECT_NE(connected.error.find(c.expected), std::string::npos) << connected.error;
    EXPECT_EQ(connected.error.find(c.secret), std::string::npos) << connected.error;
    EXPECT_EQ(connected.error.find('\n'), std::string::npos) << connected.error;
  }
  // A malformed string without a password keeps libpq's explanation.
  Connected malformed = connect_database("host=127.0.0.1 nonsense");
  EXPECT_NE(malformed.error.find("missing \"=\" after \"nonsense\""), std::string::npos) << malformed.error;
}

// A server that takes the TCP connection and never says a word: without a
// timeout libpq would wait for its greeting forever.
TEST(ConnectionTest, GivesUpOnAServerThatNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                               " user=u dbname=d password=Silent-Pass-91 sslmode=disable";
  const auto started = std::chrono::steady_clock::now();
  Connected connected = connect_database(conninfo, std::chrono::seconds(2));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(listener);
  EXPECT_FALSE(connected.connection);
  EXPECT_NE(connected.error.find("timeout"), std::string::npos) << connected.error;
  EXPECT_EQ(connected.error.find("Silent-Pass-91"), std::string::npos) << connected.error;
  EXPECT_LT(waited, std::chrono::seconds(30));
}

}  // namespace
}  // namespace strov::pg

namespace strov::pg {
namespace {

// The server goes away as in a crash: a statement on the old link is an
// error value, and once it is back a new connection finds every committed row.
TEST(ConnectionTest, ALostServerIsAnErrorAndCommittedRowsSurviveItsCrash) {
  Connection before = test::connect_or_fail(test::shared_postgres().connection_string());
  ASSERT_TRUE(run_commands(before, "CREATE TABLE crash_kept (n integer); INSERT INTO crash_kept VALUES (1), (2)").ok());

  test::shared_postgres().stop();
  StatementResult lost = run_statement(before, "SELECT count(*) FROM crash_kept");
  EXPECT_FALSE(lost.ok());
  EXPECT_FALSE(before.usable());
  Connected refused = connect_database(test::shared_postgres().connection_string());
  EXPECT_FALSE(refused.connection);
  EXPECT_EQ(refused.error.find(PostgresServer::kPassword), std::string::npos) << refused.error;

  test::shared_postgres().start();
  Connection after = test::connect_or_fail(test::shared_postgres().connection_string());
  StatementResult kept = run_statement(after, "SELECT count(*) FROM crash_kept");
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(field_as_int(kept.rows.at(0).at(0)), 2);
  EXPECT_TRUE(run_statement(after, "DROP TABLE crash_kept").ok());
}

}  // namespace
}  // namespace strov::pg
