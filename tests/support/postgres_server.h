// A real PostgreSQL for tests: Debian's initdb and pg_ctl run in a fresh
// temporary directory, the server listening on a free loopback port, with a
// role and a database for the tests. When the tests run as root (initdb
// refuses root) the server's programs run as the `postgres` user, who owns
// the directory. Stopped and removed on destruction, and by a small guardian
// process when the test program dies without one (killed, or a crash).
// A second server can be made a streaming standby of a first one, and
// promoted, for tests of failover.

#ifndef STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_
#define STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace strov::test {

class PostgresServer;

// Names the primary a new server copies and then follows.
struct StandbyOf {
  const PostgresServer& primary;
};

class PostgresServer {
 public:
  // Creates the cluster and starts it; throws std::runtime_error with the
  // programs' output when a step fails.
  PostgresServer();
  // A streaming standby of `standby.primary` on its own port: a base backup
  // of the running primary, then started in recovery, read-only until
  // promoted. It reports to the primary as kStandbyName.
  explicit PostgresServer(StandbyOf standby);
  ~PostgresServer();  // stops the server (immediate) and removes the directory
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Stops the server at once, as a crash would (no checkpoint), and starts it
  // again on the same port; for tests of a database that goes away.
  void stop();
  void start();
  bool running() const { return running_; }

  // A standby becomes a primary that takes writes (pg_ctl promote, waited for).
  void promote();
  // On a primary: a commit waits until kStandbyName has it too, so a
  // promoted standby holds every write a client was told about.
  void require_synchronous_standby();
  // On a primary: returns once a standby streams from it (throws after 30 s).
  void wait_for_streaming_standby();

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
  static constexpr std::string_view kStandbyName = "strov_standby";

 private:
  void release() noexcept;  // stops the server, removes dir_, ends the guardian
  void make_directory();  // dir_, owned by the server's user, and its guardian
  // Polls the SQL `condition` as the superuser until it holds; throws after 30 s.
  void wait_until(std::string_view condition);
  std::filesystem::path dir_;  // owned by the server's user
  std::filesystem::path bin_;  // where initdb, pg_ctl and psql are
  int port_ = 0;
  bool running_ = false;
  bool as_postgres_user_ = false;
  pid_t guardian_ = -1;  // stops and removes the server once the test program is gone
};

// One libpq string naming both servers, for the first that takes writes:
// what a client of a primary with a standby uses to follow a promotion.
std::string read_write_url(const PostgresServer& first, const PostgresServer& second,
                           std::string_view database = PostgresServer::kDatabase);

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_POSTGRES_SERVER_H_
