// `export DIR`: the database's accounts and worlds written out as a data
// directory a server in file mode starts on.

#ifndef STROV_ADMIN_EXPORT_COMMAND_H_
#define STROV_ADMIN_EXPORT_COMMAND_H_

#include <ostream>
#include <string>

#include "admin/admin_dir.h"
#include "pg/connection.h"

namespace strov {

// `dir` must not exist yet or be an empty directory; it is made as the
// server makes its data directory (owner-only, refused when others may write
// to it) and locked while it is written, so no server starts on it half
// done. Everything is read in one snapshot of the database: each world, one
// at a time, goes to worlds/<name>.json, then users.json in the form a
// server writes; each file by the server's durable replacement (owner-only),
// the directories synced. Accounts whose name signup cannot make are
// skipped with a line on `out` (their name is no safe file name). On a
// failure the directory is left incomplete and the message says so.
AdminResult export_data_dir(pg::Connection& db, const std::string& dir, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_EXPORT_COMMAND_H_
