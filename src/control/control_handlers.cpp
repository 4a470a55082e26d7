#include "control/control_handlers.h"

#include <utility>

#include "storage/files/account_handlers.h"

namespace strov {

void answer_control_request(ControlRequest request, std::function<void(ControlReply)> answer, ServerState& state,
                            Workers& workers) {
  // An account whose signup is not yet on disk is no account yet, as for a login.
  if (find_user(state.users, request.user) == nullptr) {
    answer({false, "no account named " + request.user});
    return;
  }
  if (state.deleting.contains(request.user)) {
    answer({false, "a delete of " + request.user + " is already under way"});
    return;
  }
  end_user_sessions(*state.sessions, request.user);
  AccountChange change{.user = request.user, .record = std::nullopt, .answer = std::move(answer)};
  if (request.op == ControlOp::set_password) {
    change.record = std::move(request.record);
    queue_account_change(std::move(change), state, workers);
    return;
  }
  if (state.world_saves.contains(request.user)) {
    state.deleting.emplace(request.user, std::move(change));
    return;
  }
  state.deleting.emplace(request.user, std::nullopt);
  queue_account_change(std::move(change), state, workers);
}

}  // namespace strov
