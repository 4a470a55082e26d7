// `delete NAME`: an account and its world go, for good.
//
// The world goes first and the account after it. A crash (or a failed
// write) between the two leaves an account without a world, which is an
// account like any that never saved: running the command again finishes the
// job. The other order could leave a world with no account, which the next
// signup of the same name would inherit.

#ifndef STROV_ADMIN_DELETE_COMMAND_H_
#define STROV_ADMIN_DELETE_COMMAND_H_

#include <ostream>
#include <string_view>

#include "admin/admin_dir.h"

namespace strov {

// Removes the world's temporary file left by an interrupted save (it holds
// a document of the account too), then the world file, each removal synced
// to disk; then rewrites the accounts file without the account, by the same
// durable replacement as the server (owner-only for a new file). Writes one
// line to `out` on success. An unknown name changes nothing.
AdminResult delete_account(const AdminDir& dir, std::string_view typed_name, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_DELETE_COMMAND_H_
