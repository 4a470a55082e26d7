// A real PostgreSQL for tests: Debian's initdb and pg_ctl run in a fresh
// temporary directory, the server listening on a free loopback port, with a
// role and a database for the tests. When the tests run as root (initdb
// refuses root) the server's programs run as the `postgres` user, who owns
// the directory. Stopped and removed on destruction, and by a small guardian
// process when the test program dies without one (killed, or a crash).

#ifndef STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_
#define STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace strov::test {

class PostgresServer {
 public:
  // Creates the cluster and starts it; throws std::runtime_error with the
  // programs' output when a step fails.
  PostgresServer();
  ~PostgresServer();  // stops the server (immediate) and removes the directory
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server at once, as a crash would (no checkpoint), and starts it
  // again on the same port; for tests of a database that goes away.
  void stop();
  void start();
  bool running() const { return running_; }

  // A new empty database owned by the tests' role.
  void create_database(std::string_view name);
  // Runs `sql` as the cluster's superuser in `database`; throws on failure.
  void run_as_superuser(std::string_view sql, std::string_view database = "postgres");

  // A libpq key=value string for the tests' role over TCP, password included.
  std::string connection_string(std::string_view database = kDatabase) const;
  int port() const { return port_; }
  static constexpr std::string_view kRole = "strov_test";
  static constexpr std::string_view kPassword = "pg-test-secret-7f3a";
  static constexpr std::string_view kDatabase = "strov_test";

 private:
  std::filesystem::path dir_;  // owned by the server's user
  std::filesystem::path bin_;  // where initdb, pg_ctl and psql are
  int port_ = 0;
  bool running_ = false;
  bool as_postgres_user_ = false;
  pid_t guardian_ = -1;  // stops and removes the server once the test program is gone
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_
