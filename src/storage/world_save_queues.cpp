/*
 * Runs one save per user at a time: a key in the table marks a save in flight, even with an empty
 * deque, and finish_world_save must follow each one or later saves stay queued.
 */
#include "storage/world_save_queues.h"

#include <utility>

namespace strov {

std::optional<WorldSaveAwaiting> queue_world_save(WorldSaveQueues& queues, const std::string& user,
                                                  WorldSaveAwaiting save) {
  auto [entry, idle] = queues.try_emplace(user);
  if (idle) return save;
  entry->second.push_back(std::move(save));
  return std::nullopt;
}

std::optional<WorldSaveAwaiting> finish_world_save(WorldSaveQueues& queues, const std::string& user) {
  auto waiting = queues.find(user);
  if (waiting == queues.end()) return std::nullopt;
  if (waiting->second.empty()) {
    // With the key gone, the next try_emplace inserts again and that save starts at once.
    queues.erase(waiting);
    return std::nullopt;
  }
  WorldSaveAwaiting next = std::move(waiting->second.front());
  waiting->second.pop_front();
  return next;
}

}  // namespace strov
