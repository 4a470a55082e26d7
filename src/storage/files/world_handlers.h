// GET and PUT /api/world. A GET reads the file on its connection's thread; a
// PUT's check and durable save run on the saving pool, one save per user at a
// time, so a user's saves are written in the order they arrived.

#ifndef STROV_STORAGE_FILES_WORLD_HANDLERS_H_
#define STROV_STORAGE_FILES_WORLD_HANDLERS_H_

#include <memory>
#include <optional>
#include <string>

#include "http/request.h"
#include "pools/workers.h"
#include "storage/files/server_state.h"
#include "worlds/world_store.h"

namespace strov {

void answer_get_world(Request request, const std::optional<std::string>& current_user,
                      std::shared_ptr<const WorldStore> worlds);

// Refuses a request without a signed-in user before its body is read, so it
// gets no 100 Continue. `state` and `workers` must outlive every step this
// hands off.
void answer_put_world(Request request, const std::optional<std::string>& current_user, ServerState& state,
                      Workers& workers);

}  // namespace strov

#endif  // STROV_STORAGE_FILES_WORLD_HANDLERS_H_
