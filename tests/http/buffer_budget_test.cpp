/*
 * Pins down how a shared byte budget grants, queues and takes back leases, first against the whole
 * limit and each client's part, then with a reserve kept for small asks. The tests make asks whose
 * callbacks store the granted lease under a label, then give bytes back by dropping, shrinking or
 * resetting leases. Giving bytes back can run the callbacks of waiting asks before the call
 * returns, so the stored order is the grant order and counts can be checked straight away, with no
 * threads or sleeps. The larger tests run tables of cases, each on a new budget that must end with
 * nothing held and nobody waiting.
 */
#include "http/buffer_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace strov {
namespace {

// Collects the leases granted, in grant order, with the label of each ask.
struct Grants {
  // Owns the leases: bytes stay charged while an entry, or a copy taken from it, still holds the
  // handle.
  std::vector<std::pair<int, BufferLease>> taken;

  // The callback keeps a pointer to this object, so the record must stay in place while an ask
  // waits. It may run inside acquire itself, when the ask fits at once, or later inside the
  // release that makes room.
  BufferBudget::Granted to(int label) {
    return [this, label](BufferLease lease) { taken.emplace_back(label, std::move(lease)); };
  }
  // Tells of past grants too: drop empties an entry's lease but leaves the entry, so labels stay
  // listed after their bytes have gone back.
  std::vector<int> labels() const {
    std::vector<int> out;
    for (const auto& [label, lease] : taken) out.push_back(label);
    return out;
  }
  void drop(int label) {
    // Released outside the loop: a release may grant a waiter, into `taken`.
    std::vector<BufferLease> dropped;
    // Moving the lease out frees nothing yet; the bytes go back when the local vector is destroyed
    // at the end of the function. Freed here, a callback could append to the vector being walked
    // and leave the loop with dangling iterators.
    for (auto& [l, lease] : taken) {
      if (l == label) dropped.push_back(std::move(lease));
    }
  }
};

TEST(BufferBudgetTest, GrantsInOrderAsBytesComeBackAndNeverPassesTheLimit) {
  // One client's part equals the whole limit, so only the total and the order of asks decide here.
  auto budget = std::make_shared<BufferBudget>(100, 100);
  Grants grants;
  budget->acquire("", 60, grants.to(1));
  budget->acquire("", 50, grants.to(2));  // does not fit beside 1
  budget->acquire("", 10, grants.to(3));  // would fit, but 2 asked first
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_EQ(budget->waiting(), 2u);

  // With the 60 bytes back nothing is held, so 50 and then 10 are granted within this one release.
  // The total is 60 again, now made up of two other leases.
  grants.drop(1);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_EQ(budget->waiting(), 0u);

  grants.drop(2);
  grants.drop(3);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(BufferBudgetTest, TryAcquireNeverOvertakesAWaiterAndQueuesNothing) {
  auto budget = std::make_shared<BufferBudget>(100, 100);
  // The lease comes back as the return value instead of through a callback; an empty one means the
  // ask was refused.
  BufferLease first = budget->try_acquire("", 60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->try_acquire("", 50));  // does not fit
  EXPECT_EQ(budget->waiting(), 0u);
  Grants grants;
  budget->acquire("", 50, grants.to(1));
  EXPECT_FALSE(budget->try_acquire("", 10));  // would fit, but 1 waits
  // Resetting the only handle frees 60 bytes and grants the waiting 50 before the next line runs.
  first.reset();
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  EXPECT_EQ(budget->held(), 50u);
  // Reaching the limit exactly is allowed: 50 held and 50 asked make 100, and nobody waits any
  // more.
  EXPECT_TRUE(budget->try_acquire("", 50));
}

TEST(BufferBudgetTest, SharedLeaseGoesBackWithItsLastCopyAndShrinks) {
  auto budget = std::make_shared<BufferBudget>(100, 100);
  Grants grants;
  budget->acquire("", 100, grants.to(1));
  budget->acquire("", 30, grants.to(2));
  // A second handle to the same lease, not a second charge.
  BufferLease copy = grants.taken[0].second;
  grants.drop(1);
  EXPECT_EQ(grants.labels().size(), 1u);  // the copy still holds it
  // Gives back 30 of the 100 bytes while the lease lives on. That is just what ask 2 waits for, so
  // the total returns to 70 + 30 = 100.
  copy->shrink_to(70);                     // a body smaller than its share
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2}));
  EXPECT_EQ(budget->held(), 100u);
  // Growing to 90 beside the other 30 would make 120 and pass the limit, so a larger size leaves
  // the lease as it is.
  copy->shrink_to(90);  // never grows
  EXPECT_EQ(copy->bytes(), 70u);
  copy.reset();
  EXPECT_EQ(budget->held(), 30u);

  // A reply sent from a file keeps none of its share; the client is then
  // forgotten before the emptied lease goes.
  BufferLease emptied = budget->try_acquire("a", 20);
  ASSERT_TRUE(emptied);
  // The handle stays valid at zero bytes, and releasing it later must not give the 20 back a
  // second time: the total stays at the 30 of ask 2.
  emptied->shrink_to(0);
  EXPECT_EQ(budget->held_by("a"), 0u);
  emptied.reset();
  EXPECT_EQ(budget->held(), 30u);
}

TEST(BufferBudgetTest, AskForMoreThanTheWholeBudgetWaitsUntilNothingIsHeld) {
  auto budget = std::make_shared<BufferBudget>(100, 100);
  Grants grants;
  budget->acquire("", 1, grants.to(1));
  // 500 can never fit within 100, so such an ask is let through alone once nothing is held.
  // Without that rule it would wait for good and block the asks behind it; here a single held byte
  // is enough to keep it waiting.
  budget->acquire("", 500, grants.to(2));
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  grants.drop(1);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2}));
  budget->acquire("", 1, grants.to(3));  // waits behind the oversized lease
  EXPECT_EQ(grants.labels().size(), 2u);
  grants.drop(2);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2, 3}));
}


// Each client may hold 30 of 100, and one lease of any size when it holds
// nothing. A script of asks, drops and cancels, and the asks granted by its
// end, in grant order.
TEST(BufferBudgetTest, EachClientIsHeldToItsPartAndNeverHoldsUpAnother) {
  struct Step {
    enum Kind { ask, drop, cancel } kind;
    int label;
    // Client and bytes matter to asks only; a drop or cancel finds its target by label, so the
    // defaults let it leave them out.
    std::string client = {};
    std::size_t bytes = 0;
  };
  const auto ask = [](int label, std::string client, std::size_t bytes) {
    return Step{Step::ask, label, std::move(client), bytes};
  };
  const auto drop = [](int label) { return Step{Step::drop, label}; };
  const auto cancel = [](int label) { return Step{Step::cancel, label}; };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::vector<int> granted;
    // Bytes held after the last step, before the test drops the remaining leases.
    std::size_t held;
  };
  // Both limits meet in the case that drops 3: asks 1, 3, 4 and 5 hold 100, ask 2 would bring a to
  // 50 against its part of 30, and ask 6 lacks room. Dropping b's 25 changes nothing for a, so 6
  // passes 2 and the total is 75 + 10 = 85.
  const Case cases[] = {
      {"clients within their parts are granted at once", {ask(1, "a", 20), ask(2, "b", 30)}, {1, 2}, 50},
      {"a client past its part waits while others pass",
       {ask(1, "a", 20), ask(2, "a", 20), ask(3, "b", 20)},
       {1, 3},
       40},
      {"its wait ends when its own lease goes", {ask(1, "a", 20), ask(2, "a", 20), drop(1)}, {1, 2}, 20},
      {"another client's lease going does not end it",
       {ask(1, "a", 20), ask(2, "a", 20), ask(3, "b", 20), drop(3)},
       {1, 3},
       20},
      {"a client holding nothing may take more than its part, then nothing more",
       {ask(1, "a", 80), ask(2, "a", 1), ask(3, "b", 20)},
       {1, 3},
       100},
      {"a client's own asks keep their order",
       {ask(1, "a", 20), ask(2, "a", 20), ask(3, "a", 5), drop(1)},
       {1, 2, 3},
       25},
      {"an ask waiting for the whole budget holds up every client's later asks",
       {ask(1, "a", 25), ask(2, "b", 25), ask(3, "c", 25), ask(4, "d", 25), ask(5, "e", 20), ask(6, "f", 1)},
       {1, 2, 3, 4},
       100},
      {"and they go in order once it fits",
       {ask(1, "a", 25), ask(2, "b", 25), ask(3, "c", 25), ask(4, "d", 25), ask(5, "e", 20), ask(6, "f", 1),
        drop(1)},
       {1, 2, 3, 4, 5, 6},
       96},
      {"a client held back by its own part is passed when room comes",
       {ask(1, "a", 25), ask(2, "a", 25), ask(3, "b", 25), ask(4, "c", 25), ask(5, "d", 25), ask(6, "e", 10),
        drop(3)},
       {1, 3, 4, 5, 6},
       85},
      {"the empty key is held to the whole budget only", {ask(1, "", 60), ask(2, "", 30), ask(3, "", 20)}, {1, 2}, 90},
      {"a cancelled ask is never granted and lets the asks behind it go",
       {ask(1, "a", 90), ask(2, "b", 50), ask(3, "c", 5), cancel(2)},
       {1, 3},
       95},
      {"a cancelled ask of a held-back client lets its next one go",
       {ask(1, "a", 20), ask(2, "a", 20), ask(3, "a", 10), cancel(2)},
       {1, 3},
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = std::make_shared<BufferBudget>(100, 30);
    Grants grants;
    std::map<int, BufferBudget::Ticket> tickets;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::ask:
          // For an ask granted at once the callback has already run and the ticket is 0, so a
          // script may cancel only an ask that still waits.
          tickets[step.label] = budget->acquire(step.client, step.bytes, grants.to(step.label));
          break;
        case Step::drop:
          grants.drop(step.label);
          break;
        case Step::cancel:
          // Withdrawing an ask can grant others: with 90 held, cancelling the 50 in front lets the
          // 5 behind it go, which makes 95.
          EXPECT_TRUE(budget->cancel(tickets.at(step.label)));
          break;
      }
    }
    EXPECT_EQ(grants.labels(), c.granted);
    EXPECT_EQ(budget->held(), c.held);
    // Dropping every lease grants what still waits, in turn, until none is left.
    for (auto dropped = std::exchange(grants.taken, {}); !dropped.empty(); dropped = std::exchange(grants.taken, {})) {
      dropped.clear();
    }
    EXPECT_EQ(budget->held(), 0u) << "every lease goes back with its handle";
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

// A budget of 100 with 20 kept for asks of at most 5, of which one client
// holds at most 10: the open part is 80.
TEST(BufferBudgetTest, SmallAsksPassLargeOnesThroughTheReserveAndLargeOnesNeverTakeIt) {
  struct Ask {
    int label;
    std::string client;
    std::size_t bytes;
  };
  struct Case {
    std::string what;
    std::vector<Ask> asks;
    std::vector<int> dropped;  // after the asks, in turn
    std::vector<int> granted;
    std::size_t held;
    // The share of held that is charged to the reserve; held counts both parts.
    std::size_t from_reserve;
  };
  // In the case that drops 1, two large leases fill the open 80 and four small ones the reserve's
  // 20. The 40 bytes freed are open ones: ask 3 takes 30, then ask 8 takes 5, so the total is 40 +
  // 30 + 5 + 20 = 95 with the reserve still full.
  const Case cases[] = {
      {"a small ask takes the open part while it has room", {{1, "a", 5}}, {}, {1}, 5, 0},
      {"large asks leave the reserve to small ones",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 30}, {4, "d", 5}, {5, "e", 5}},
       {},
       {1, 2, 4, 5},
       90,
       10},
      {"a small ask does not wait behind a large one that waits for the open part",
       {{1, "a", 40}, {2, "b", 30}, {3, "c", 20}, {4, "d", 5}},
       {},
       {1, 2, 4},
       75,
       5},
      {"one client holds at most its part of the reserve, and others pass it",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 5}, {4, "c", 5}, {5, "c", 5}, {6, "d", 5}},
       {},
       {1, 2, 3, 4, 6},
       95,
       15},
      {"the reserve full, a small ask waits for reserve bytes to come back",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 5}, {4, "c", 5}, {5, "d", 5}, {6, "d", 5}, {7, "e", 5}},
       {3},
       {1, 2, 3, 4, 5, 6, 7},
       100,
       20},
      {"a small waiter passes a large waiter when reserve bytes come back",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 5}, {4, "c", 5}, {5, "d", 5}, {6, "d", 5}, {7, "e", 30}, {8, "f", 5}},
       {3},
       {1, 2, 3, 4, 5, 6, 8},
       100,
       20},
      {"freed open bytes go to the large waiter first, then to small ones",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 30}, {4, "d", 5}, {5, "d", 5}, {6, "e", 5}, {7, "e", 5}, {8, "f", 5}},
       {1},
       {1, 2, 4, 5, 6, 7, 3, 8},
       95,
       20},
      {"a small waiter for the reserve's room is not passed by a smaller ask",
       {{1, "a", 40}, {2, "b", 40}, {3, "c", 5}, {4, "c", 5}, {5, "d", 5}, {6, "d", 4}, {7, "e", 5}, {8, "f", 1}},
       {3},
       {1, 2, 3, 4, 5, 6, 7, 8},
       100,
       20},
      {"a lone ask larger than everything goes when nothing is held", {{1, "a", 150}}, {}, {1}, 150, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a client's part at 40, two clients can fill the open 80 exactly, which pushes later
    // small asks onto the reserve.
    auto budget = std::make_shared<BufferBudget>(100, 40, nullptr,
                                                 SmallAskReserve{.bytes = 20, .largest_ask = 5, .per_client = 10});
    Grants grants;
    // No case cancels, so the tickets are not kept, and each ask is made before the first drop.
    for (const Ask& ask : c.asks) budget->acquire(ask.client, ask.bytes, grants.to(ask.label));
    for (int label : c.dropped) grants.drop(label);
    EXPECT_EQ(grants.labels(), c.granted);
    EXPECT_EQ(budget->held(), c.held);
    EXPECT_EQ(budget->held_from_reserve(), c.from_reserve);
    for (auto dropped = std::exchange(grants.taken, {}); !dropped.empty(); dropped = std::exchange(grants.taken, {})) {
      dropped.clear();
    }
    EXPECT_EQ(budget->held(), 0u) << "every lease goes back to the part it came from";
    EXPECT_EQ(budget->held_from_reserve(), 0u);
    EXPECT_EQ(budget->waiting(), 0u);
  }
}

TEST(BufferBudgetTest, TryAcquireFollowsTheSameRulesAndCancelOnlyWithdrawsWaitingAsks) {
  auto budget = std::make_shared<BufferBudget>(100, 30);
  Grants grants;
  EXPECT_EQ(budget->acquire("a", 20, grants.to(1)), 0u);  // granted at once: no ticket
  EXPECT_FALSE(budget->try_acquire("a", 20));              // past a's part
  BufferLease b = budget->try_acquire("b", 20);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->held_by("a"), 20u);
  EXPECT_EQ(budget->held_by("b"), 20u);

  // a holds 20, and 15 more would pass its part of 30 although the budget has 60 bytes free.
  const BufferBudget::Ticket waiting = budget->acquire("a", 15, grants.to(2));
  EXPECT_NE(waiting, 0u);
  EXPECT_FALSE(budget->try_acquire("a", 1)) << "a's earlier ask goes first";
  // The lease is a temporary, so c's 30 bytes are back before the next statement.
  EXPECT_TRUE(budget->try_acquire("c", 30)) << "another client passes a held-back one";
  b->shrink_to(5);  // b's bytes going back does nothing for a
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  // Once a's own 20 are back it holds nothing, so its 15 fit.
  grants.drop(1);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2}));
  // A ticket is spent once its ask is granted, so false can mean that the lease has already been
  // handed over.
  EXPECT_FALSE(budget->cancel(waiting)) << "granted already";
  EXPECT_FALSE(budget->cancel(12345));
  EXPECT_EQ(budget->held_by("a"), 15u);
  EXPECT_EQ(budget->waiting(), 0u);
}

}  // namespace
}  // namespace strov
