// The operator's requests from the control socket (see control_socket.h),
// on the request thread: delete and set-password of an account while the
// server runs. They change the tables through the same accounts-file writes
// as signups, so a change and a signup never overwrite each other in the
// file, and the operator is answered only once the file holding the change
// is on disk.

#ifndef STROV_CONTROL_CONTROL_HANDLERS_H_
#define STROV_CONTROL_CONTROL_HANDLERS_H_

#include <functional>
#include <string>

#include "accounts/control_protocol.h"
#include "pools/workers.h"
#include "storage/files/server_state.h"

namespace strov {

// `answer` is called on the request thread, once, with the outcome.
// - delete: every session of the account ends at once (its cookie is
//   refused from here on), no save of it starts any more, and once the saves
//   in flight are done its world goes and then the account.
// - set-password: the record is stored and every session of the account
//   ends (a session opened with the old password does not outlive it).
// `state` and `workers` must outlive every step this hands off.
void answer_control_request(ControlRequest request, std::function<void(ControlReply)> answer, ServerState& state,
                            Workers& workers);

}  // namespace strov

#endif  // STROV_CONTROL_CONTROL_HANDLERS_H_
