// `import DIR`: a data directory's accounts and worlds, as a server in file
// mode keeps them, copied into the database.

#ifndef STROV_ADMIN_IMPORT_COMMAND_H_
#define STROV_ADMIN_IMPORT_COMMAND_H_

#include <ostream>
#include <string>

#include "admin/admin_dir.h"
#include "pg/connection.h"

namespace strov {

// Holds the directory's lock throughout, so no server writes it meanwhile,
// and reads it as a server would: users.json as accounts_of_users_file
// takes it, each account's world file byte for byte, one at a time. All of
// it goes in one transaction, so a failure leaves the database as it was.
//
// A name the database has already makes the whole import a refusal that
// changes nothing, naming them, unless `replace`: then each such account
// (its record, sessions and world) is deleted and made again from the
// directory. Accounts whose name signup cannot make are skipped, since the
// name is no safe world file name; so are entries of worlds/ that are no
// account's world (worlds of no account, ".tmp" files, set-aside worlds):
// each skip is one line on `out`. A world of an account that cannot be read
// or is not valid UTF-8 (the server would serve none) fails the import.
AdminResult import_data_dir(pg::Connection& db, const std::string& dir, bool replace, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_IMPORT_COMMAND_H_
