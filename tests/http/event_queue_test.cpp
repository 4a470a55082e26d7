#include "http/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace strov {
namespace {

using namespace std::chrono_literals;

// An event whose request has no connection, so dropping it sends nothing; its
// target carries a label to check the order by.
HttpEvent labelled_event(const std::string& label) {
  RequestHead head;
  head.header.target(label);
  return HttpEvent{Request(nullptr, std::move(head)), nullptr};
}

std::string label_of(const HttpEvent& event) { return std::string(event.request.head().header.target()); }

TEST(EventQueueTest, TakesEverythingReadyInOrderAndTimesOutWhenEmpty) {
  EventQueue queue;
  std::deque<HttpEvent> taken;
  EXPECT_EQ(queue.take_all(taken, 10ms), EventQueue::Taken::timed_out);
  EXPECT_TRUE(taken.empty());

  queue.push(labelled_event("/1"));
  queue.push(labelled_event("/2"));
  ASSERT_EQ(queue.take_all(taken, 10ms), EventQueue::Taken::events);
  queue.push(labelled_event("/3"));
  ASSERT_EQ(queue.take_all(taken), EventQueue::Taken::events);  // appended after what is still held
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(label_of(taken[0]), "/1");
  EXPECT_EQ(label_of(taken[2]), "/3");

  queue.push(labelled_event("/4"));
  queue.close();
  EXPECT_EQ(queue.take_all(taken), EventQueue::Taken::closed);
  queue.push(labelled_event("/5"));  // dropped
  EXPECT_EQ(taken.size(), 3u);
}

// The reader is woken only when it waits; a lost wake-up would leave it
// asleep with events in the queue.
TEST(EventQueueTest, NoEventIsLostBetweenManyWritersAndAWaitingReader) {
  constexpr int writers = 4;
  constexpr int per_writer = 5000;
  EventQueue queue;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&queue, w] {
      for (int i = 0; i < per_writer; ++i) {
        queue.push(labelled_event("/" + std::to_string(w) + "/" + std::to_string(i)));
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // let the reader fall asleep now and then
      }
    });
  }
  std::vector<int> next(writers, 0);
  int received = 0;
  std::deque<HttpEvent> taken;
  while (received < writers * per_writer) {
    ASSERT_EQ(queue.take_all(taken, 10s), EventQueue::Taken::events) << "stuck after " << received;
    for (const HttpEvent& event : taken) {
      const std::string label = label_of(event);
      const int w = std::stoi(label.substr(1));
      EXPECT_EQ(label, "/" + std::to_string(w) + "/" + std::to_string(next[w])) << "out of order";
      ++next[w];
      ++received;
    }
    taken.clear();
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace strov
