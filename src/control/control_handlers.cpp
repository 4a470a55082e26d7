/*
 * Turns an operator's request into an account change: a refusal is answered at once, otherwise the
 * answer callback moves into the change handed to change_account.
 */
#include "control/control_handlers.h"

#include <utility>

#include "storage/files/account_handlers.h"

namespace strov {

void answer_control_request(ControlRequest request, std::function<void(ControlReply)> answer, ServerState& state,
                            Workers& workers) {
  if (std::optional<std::string> refusal = account_change_refusal(request.user, state)) {
    answer({false, std::move(*refusal)});
    return;
  }
  AccountChange change{.user = request.user, .record = std::nullopt, .answer = std::move(answer), .kept_session = {}};
  // A delete keeps the record empty, which alone tells it from set-password in the change.
  if (request.op == ControlOp::set_password) change.record = std::move(request.record);
  change_account(std::move(change), state, workers);
}

}  // namespace strov
