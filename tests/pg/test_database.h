// For the tests of what is kept in PostgreSQL: the program's one shared
// PostgreSQL (support/shared_postgres.h) and a connection to a database in
// it.

#ifndef STROV_TESTS_PG_TEST_DATABASE_H_
#define STROV_TESTS_PG_TEST_DATABASE_H_

#include <gtest/gtest.h>

#include <string>

#include "pg/connection.h"
#include "support/shared_postgres.h"

namespace strov::test {

inline pg::Connection connect_or_fail(const std::string& conninfo) {
  pg::Connected connected = pg::connect_database(conninfo);
  if (!connected.connection) throw std::runtime_error("can't connect: " + connected.error);
  return std::move(*connected.connection);
}

}  // namespace strov::test

#endif  // STROV_TESTS_PG_TEST_DATABASE_H_
