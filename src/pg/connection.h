// One connection to PostgreSQL, owned: opened with a bounded wait, closed
// when the object goes. A connection is used by one thread at a time (libpq's
// rule); several threads each take their own.

#ifndef STROV_PG_CONNECTION_H_
#define STROV_PG_CONNECTION_H_

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

struct pg_conn;  // libpq's PGconn, kept out of this header's includers

namespace strov::pg {

class Connection {
 public:
  explicit Connection(pg_conn* raw) : raw_(raw) {}
  ~Connection();
  Connection(Connection&& other) noexcept : raw_(other.raw_), prepared_(std::move(other.prepared_)) {
    other.raw_ = nullptr;
  }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pg_conn* raw() const { return raw_; }
  // Whether the link is up as far as libpq last saw.
  bool usable() const;
  // libpq's latest error on this connection, with the password taken out.
  std::string error_message() const;
  // Which database this is, for a log line: "<dbname> on <host>:<port>".
  std::string target_text() const;

  // The statements prepared on this connection so far, by name (see
  // run_named in statement.h); a new connection has none.
  bool has_prepared(const std::string& name) const { return prepared_.contains(name); }
  void note_prepared(const std::string& name) { prepared_.insert(name); }

 private:
  pg_conn* raw_;
  std::unordered_set<std::string> prepared_;
};

struct Connected {
  std::optional<Connection> connection;  // set on success
  std::string error;                     // set on failure; never holds the password
};

// libpq waits at least 2 s for a connection whatever is asked (its rule for
// connect_timeout); this is what the server asks when the string says nothing.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};

// Opens a connection from `conninfo`, a libpq key=value string or URI
// (libpq's PG* variables and password file fill what it leaves out). Gives up
// after `timeout` per host unless the string sets connect_timeout itself. A
// string libpq cannot parse is an error whose text repeats none of it when it
// holds a password. Notices (such as "already exists, skipping") are dropped
// rather than printed to standard error.
Connected connect_database(const std::string& conninfo, std::chrono::seconds timeout = kDefaultConnectTimeout);

}  // namespace strov::pg

#endif  // STROV_PG_CONNECTION_H_
