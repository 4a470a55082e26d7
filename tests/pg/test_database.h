// The one PostgreSQL a run of pg_tests starts, shared by its tests, and
// fresh databases in it for tests that need an empty one.

#ifndef STROV_TESTS_PG_TEST_DATABASE_H_
#define STROV_TESTS_PG_TEST_DATABASE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pg/connection.h"
#include "support/postgres_server.h"

namespace strov::test {

// Started by the first test that asks, stopped when the program exits.
inline PostgresServer& shared_postgres() {
  static PostgresServer server;
  return server;
}

// A new empty database's connection string.
inline std::string fresh_database() {
  static std::atomic<int> next{0};
  const std::string name = "fresh_" + std::to_string(++next);
  shared_postgres().create_database(name);
  return shared_postgres().connection_string(name);
}

inline pg::Connection connect_or_fail(const std::string& conninfo) {
  pg::Connected connected = pg::connect_database(conninfo);
  if (!connected.connection) throw std::runtime_error("can't connect: " + connected.error);
  return std::move(*connected.connection);
}

}  // namespace strov::test

#endif  // STROV_TESTS_PG_TEST_DATABASE_H_
