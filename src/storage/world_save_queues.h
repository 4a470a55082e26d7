// Each user's world saves one at a time, in the order they arrived: a save
// that arrives while the same user's previous one is in flight waits here.
// A WorldSaveQueues is touched by the request thread alone; a
// LockedWorldSaveQueues by any thread, for saves whose end is seen on the
// thread that answered them.

#ifndef STROV_STORAGE_WORLD_SAVE_QUEUES_H_
#define STROV_STORAGE_WORLD_SAVE_QUEUES_H_

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "http/request.h"
#include "text/text_table.h"

namespace strov {

// A world save whose body has arrived.
struct WorldSaveAwaiting {
  Request request;
  BodyText body;
};

// A user is here while one of its saves is in flight, with the saves that
// arrived after it.
using WorldSaveQueues = TextTable<std::deque<WorldSaveAwaiting>>;

// The save back when the user has none in flight (start it now); none when
// it was queued behind one.
std::optional<WorldSaveAwaiting> queue_world_save(WorldSaveQueues& queues, const std::string& user,
                                                  WorldSaveAwaiting save);

// After a save of `user` was answered: its next save to start, if one waits;
// otherwise the user has none in flight any more.
std::optional<WorldSaveAwaiting> finish_world_save(WorldSaveQueues& queues, const std::string& user);

// The same two under a mutex, which guards the table alone.
class LockedWorldSaveQueues {
 public:
  std::optional<WorldSaveAwaiting> queue(const std::string& user, WorldSaveAwaiting save) {
    std::lock_guard lock(mutex_);
    return queue_world_save(queues_, user, std::move(save));
  }
  std::optional<WorldSaveAwaiting> finish(const std::string& user) {
    std::lock_guard lock(mutex_);
    return finish_world_save(queues_, user);
  }

 private:
  std::mutex mutex_;
  WorldSaveQueues queues_;  // guarded by mutex_
};

}  // namespace strov

#endif  // STROV_STORAGE_WORLD_SAVE_QUEUES_H_
