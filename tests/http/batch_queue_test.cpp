#include "http/batch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace strov {
namespace {

TEST(BatchQueueTest, OneTurnPerBatchItemsInOrderNothingAfterClose) {
  BatchQueue<int> queue;
  int turns = 0;
  const auto ask = [&turns] { ++turns; };
  queue.push(1, ask);
  queue.push(2, ask);  // joins the batch that 1 started
  EXPECT_EQ(turns, 1);
  std::vector<int> taken;
  queue.take_all([&taken](int& item) { taken.push_back(item); });
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  queue.push(3, ask);  // a new batch
  EXPECT_EQ(turns, 2);
  queue.close();
  queue.push(4, ask);
  EXPECT_EQ(turns, 2);
  taken.clear();
  queue.take_all([&taken](int& item) { taken.push_back(item); });
  EXPECT_TRUE(taken.empty());
}

// Pushes from several threads while one takes: every item arrives once, in
// each pusher's order, and a turn is asked for whenever items wait.
TEST(BatchQueueTest, ManyPushersOneTaker) {
  constexpr int pushers = 4;
  constexpr int per_pusher = 20000;
  BatchQueue<std::pair<int, int>> queue;
  std::atomic<int> turns_waiting{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < pushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_pusher; ++i) queue.push({p, i}, [&turns_waiting] { ++turns_waiting; });
    });
  }
  std::vector<int> next(pushers, 0);
  int received = 0;
  while (received < pushers * per_pusher) {
    if (turns_waiting.load() == 0) {
      std::this_thread::yield();
      continue;
    }
    --turns_waiting;
    queue.take_all([&](std::pair<int, int>& item) {
      EXPECT_EQ(item.second, next[item.first]) << "pusher " << item.first;
      next[item.first] = item.second + 1;
      ++received;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(received, pushers * per_pusher);
  EXPECT_EQ(turns_waiting.load(), 0);
}

}  // namespace
}  // namespace strov
