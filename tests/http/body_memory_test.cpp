#include "http/body_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "http/http_limits.h"

namespace strov {
namespace {

constexpr std::size_t kCap = http_limits::body_bytes;
constexpr std::size_t kKiB = 1024;

std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// How many of the pages of [bytes, bytes + size) are resident.
std::size_t resident_pages(const char* bytes, std::size_t size) {
  std::vector<unsigned char> flags((size + page() - 1) / page());
  EXPECT_EQ(::mincore(const_cast<char*>(bytes), size, flags.data()), 0);
  std::size_t resident = 0;
  for (unsigned char flag : flags) resident += flag & 1;
  return resident;
}

// A large body's mapping is kept when the body is done, and the next large
// body it holds gets it, with no page touched past that body's size: a body
// in flight holds no more than its share of the budget.
TEST(BodyMemoryTest, KeptMappingsServeTheNextLargeBodyWithItsTailLetGo) {
  std::atomic<bool> kept{false};
  auto memory = std::make_shared<BodyMemory>(4 * kCap, std::make_shared<BufferBudget>(64 * kCap, 64 * kCap), kept);
  struct Case {
    std::size_t first;
    std::size_t second;
    bool same_mapping;
  };
  const Case cases[] = {
      {kCap, 200 * kKiB, true},       // shrinks: the pages past 200 KiB go
      {kCap, kCap, true},             // the usual case of large saves: all of it stays
      {kCap, 128 * kKiB + 1, true},   // the smallest mapped body, ending inside a page
      {200 * kKiB, kCap, false},      // too small for it: a mapping of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    const char* first_bytes;
    {
      std::shared_ptr<char[]> first = memory->allocate(c.first);
      first_bytes = first.get();
      std::memset(first.get(), 'a', c.first);
      EXPECT_EQ(memory->kept_bytes(), 0u);
    }
    EXPECT_EQ(memory->kept_bytes(), c.first);
    EXPECT_TRUE(kept.exchange(false));
    std::shared_ptr<char[]> second = memory->allocate(c.second);
    EXPECT_EQ(second.get() == first_bytes, c.same_mapping);
    EXPECT_EQ(memory->kept_bytes(), c.same_mapping ? 0 : c.first);
    const std::size_t own_pages = (c.second + page() - 1) / page();
    const std::size_t mapped_pages = (std::max(c.first, c.second) + page() - 1) / page();
    if (c.same_mapping) {
      EXPECT_EQ(resident_pages(second.get() + own_pages * page(), (mapped_pages - own_pages) * page()), 0u);
    }
    second.reset();
    memory->let_go();
    EXPECT_EQ(memory->kept_bytes(), 0u);
  }
}

// Kept mappings stay within their bound, and beside the budget's leases
// within the budget: when other bodies fill it, a finished body's mapping
// goes back to the system.
TEST(BodyMemoryTest, KeepsNoMoreThanItsBoundOrTheBudgetHasRoomFor) {
  std::atomic<bool> kept{false};
  auto budget = std::make_shared<BufferBudget>(8 * kCap, 8 * kCap);
  auto memory = std::make_shared<BodyMemory>(2 * kCap + kCap / 2, budget, kept);
  {
    std::vector<std::shared_ptr<char[]>> bodies;
    for (int i = 0; i < 3; ++i) bodies.push_back(memory->allocate(kCap));
  }
  EXPECT_EQ(memory->kept_bytes(), 2 * kCap);
  memory->let_go();

  // Other bodies hold all but one mapping's room: one is kept, not two.
  BufferLease others = budget->try_acquire("others", 7 * kCap);
  ASSERT_TRUE(others);
  {
    std::vector<std::shared_ptr<char[]>> bodies;
    for (int i = 0; i < 2; ++i) bodies.push_back(memory->allocate(kCap));
  }
  EXPECT_EQ(memory->kept_bytes(), kCap);
  others.reset();
  memory->let_go();
}

TEST(BodyMemoryTest, KeepsNoSmallOrOversizedBody) {
  std::atomic<bool> kept{false};
  auto memory = std::make_shared<BodyMemory>(4 * kCap, std::make_shared<BufferBudget>(64 * kCap, 64 * kCap), kept);
  {
    std::shared_ptr<char[]> small = memory->allocate(128 * kKiB - 1);
    std::shared_ptr<char[]> oversized = memory->allocate(kCap + 1);
    std::memset(small.get(), 'x', 128 * kKiB - 1);
    std::memset(oversized.get(), 'x', kCap + 1);
  }
  EXPECT_EQ(memory->kept_bytes(), 0u);
  EXPECT_FALSE(kept.load());
}

// Bodies may outlive the pool's owner (a job still holds one at shutdown).
TEST(BodyMemoryTest, ABodyOutlivingItsOwnersHandleIsStillUnmappedOrKept) {
  std::atomic<bool> kept{false};
  auto memory = std::make_shared<BodyMemory>(kCap, std::make_shared<BufferBudget>(64 * kCap, 64 * kCap), kept);
  std::shared_ptr<char[]> body = memory->allocate(kCap);
  std::weak_ptr<BodyMemory> watch = memory;
  memory.reset();
  EXPECT_FALSE(watch.expired());
  std::memset(body.get(), 'x', kCap);
  body.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace strov
