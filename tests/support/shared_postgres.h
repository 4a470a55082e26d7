// The one PostgreSQL an end-to-end test program starts when a test first
// asks for it, shared by its tests, and a fresh database in it per test, so
// servers of one test share everything and tests share nothing.

#ifndef STROV_TESTS_SUPPORT_SHARED_POSTGRES_H_
#define STROV_TESTS_SUPPORT_SHARED_POSTGRES_H_

#include <atomic>
#include <string>

#include "support/postgres_server.h"

namespace strov::test {

// Started on first use, stopped when the program exits.
inline PostgresServer& shared_postgres() {
  static PostgresServer server;
  return server;
}

// The connection string of a new empty database on shared_postgres().
inline std::string fresh_database_url() {
  static std::atomic<int> next{0};
  const std::string name = "e2e_" + std::to_string(++next);
  shared_postgres().create_database(name);
  return shared_postgres().connection_string(name);
}

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_SHARED_POSTGRES_H_
