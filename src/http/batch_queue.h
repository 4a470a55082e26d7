// Items handed from any thread to one thread and taken there in batches: the
// item that starts a batch asks for one turn of the taking thread, the ones
// that follow before that turn only join the queue. Under load the taking
// thread is woken once per batch rather than once per item.

#ifndef STROV_HTTP_BATCH_QUEUE_H_
#define STROV_HTTP_BATCH_QUEUE_H_

#include <mutex>
#include <utility>
#include <vector>

namespace strov {

template <typename Item>
class BatchQueue {
 public:
  // From any thread. `ask_for_turn` runs, outside the lock, when `item`
  // starts a batch; the turn must call take_all. Once closed the item is
  // dropped (destroyed outside the lock).
  template <typename AskForTurn>
  void push(Item item, AskForTurn ask_for_turn) {
    bool starts_batch = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queued_.push_back(std::move(item));
      starts_batch = !std::exchange(turn_asked_, true);
    }
    if (starts_batch) ask_for_turn();
  }

  // On the taking thread: `take` gets each item queued so far, in order.
  template <typename Take>
  void take_all(Take take) {
    {
      std::lock_guard lock(mutex_);
      taking_.swap(queued_);
      turn_asked_ = false;
    }
    for (Item& item : taking_) take(item);
    taking_.clear();  // keeps its memory for the next batch
  }

  // Drops what is queued; later items are dropped as they come.
  void close() {
    std::vector<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queued_);
    }
  }

 private:
  std::mutex mutex_;
  // The two swap at each batch and keep their capacity, so a steady flow
  // allocates nothing.
  std::vector<Item> queued_;
  std::vector<Item> taking_;  // the taking thread only
  bool turn_asked_ = false;
  bool closed_ = false;
};

}  // namespace strov

#endif  // STROV_HTTP_BATCH_QUEUE_H_
