// A fresh database with the server's schema, for the tests of the rows the
// features keep in it.

#ifndef STROV_TESTS_PG_SCHEMA_DATABASE_H_
#define STROV_TESTS_PG_SCHEMA_DATABASE_H_

#include <stdexcept>

#include "pg/schema.h"
#include "pg/test_database.h"

namespace strov::test {

inline pg::Connection fresh_schema_connection() {
  pg::Connection connection = connect_or_fail(fresh_database_url());
  const pg::SchemaOutcome migrated = pg::migrate_schema(connection, pg::server_migrations());
  if (!migrated.error.empty()) throw std::runtime_error("can't migrate: " + migrated.error);
  return connection;
}

}  // namespace strov::test

#endif  // STROV_TESTS_PG_SCHEMA_DATABASE_H_
