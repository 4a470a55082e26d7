#include "http/buffer_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace strov {
namespace {

// Collects the leases granted, in grant order, with the label of each ask.
struct Grants {
  std::vector<std::pair<int, BufferLease>> taken;

  BufferBudget::Granted to(int label) {
    return [this, label](BufferLease lease) { taken.emplace_back(label, std::move(lease)); };
  }
  std::vector<int> labels() const {
    std::vector<int> out;
    for (const auto& [label, lease] : taken) out.push_back(label);
    return out;
  }
  void drop(int label) {
    for (auto& [l, lease] : taken) {
      if (l == label) lease.reset();
    }
  }
};

TEST(BufferBudgetTest, GrantsInOrderAsBytesComeBackAndNeverPassesTheLimit) {
  auto budget = std::make_shared<BufferBudget>(100);
  Grants grants;
  budget->acquire(60, grants.to(1));
  budget->acquire(50, grants.to(2));  // does not fit beside 1
  budget->acquire(10, grants.to(3));  // would fit, but 2 asked first
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_EQ(budget->waiting(), 2u);

  grants.drop(1);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget->held(), 60u);
  EXPECT_EQ(budget->waiting(), 0u);

  grants.drop(2);
  grants.drop(3);
  EXPECT_EQ(budget->held(), 0u);
}

TEST(BufferBudgetTest, TryAcquireNeverOvertakesAWaiterAndQueuesNothing) {
  auto budget = std::make_shared<BufferBudget>(100);
  BufferLease first = budget->try_acquire(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget->try_acquire(50));  // does not fit
  EXPECT_EQ(budget->waiting(), 0u);
  Grants grants;
  budget->acquire(50, grants.to(1));
  EXPECT_FALSE(budget->try_acquire(10));  // would fit, but 1 waits
  first.reset();
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  EXPECT_EQ(budget->held(), 50u);
  EXPECT_TRUE(budget->try_acquire(50));
}

TEST(BufferBudgetTest, SharedLeaseGoesBackWithItsLastCopyAndShrinks) {
  auto budget = std::make_shared<BufferBudget>(100);
  Grants grants;
  budget->acquire(100, grants.to(1));
  budget->acquire(30, grants.to(2));
  BufferLease copy = grants.taken[0].second;
  grants.drop(1);
  EXPECT_EQ(grants.labels().size(), 1u);  // the copy still holds it
  copy->shrink_to(70);                     // a body smaller than its share
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2}));
  EXPECT_EQ(budget->held(), 100u);
  copy->shrink_to(90);  // never grows
  EXPECT_EQ(copy->bytes(), 70u);
  copy.reset();
  EXPECT_EQ(budget->held(), 30u);
}

TEST(BufferBudgetTest, AskForMoreThanTheWholeBudgetWaitsUntilNothingIsHeld) {
  auto budget = std::make_shared<BufferBudget>(100);
  Grants grants;
  budget->acquire(1, grants.to(1));
  budget->acquire(500, grants.to(2));
  EXPECT_EQ(grants.labels(), (std::vector<int>{1}));
  grants.drop(1);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2}));
  budget->acquire(1, grants.to(3));  // waits behind the oversized lease
  EXPECT_EQ(grants.labels().size(), 2u);
  grants.drop(2);
  EXPECT_EQ(grants.labels(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace strov
