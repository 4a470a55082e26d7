#include "http/scrape_slots.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace strov {
namespace {

using std::chrono::seconds;

const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

// A slot of `peer`, idle or busy, in that state since t0 + `at` seconds.
ScrapeSlot idle(std::string peer, int at) { return {std::move(peer), true, t0 + seconds(at)}; }
ScrapeSlot busy(std::string peer, int at) { return {std::move(peer), false, t0 + seconds(at)}; }

TEST(ScrapeSlotsTest, NewConnectionsAreAdmittedEvictingOrRefusedByTheRule) {
  const ScrapeSlotLimits limits{.slots = 4, .per_peer = 2};
  struct Case {
    std::string_view name;
    std::vector<ScrapeSlot> open;
    std::string_view peer;
    bool admit;
    std::optional<std::size_t> evict;
  };
  const Case cases[] = {
      {"empty listener", {}, "n", true, std::nullopt},
      {"free slot", {busy("a", 0), busy("b", 0), busy("c", 0)}, "n", true, std::nullopt},
      {"peer at its share, room left", {idle("n", 0), busy("n", 1)}, "n", false, std::nullopt},
      {"peer at its share, full, others idle", {busy("n", 0), busy("n", 1), idle("a", 0), idle("b", 0)}, "n", false,
       std::nullopt},
      {"full: the longest idle goes, whatever its peer",
       {busy("a", 0), idle("b", 5), idle("c", 2), idle("c", 3)}, "n", true, 2},
      {"full: idle goes before a busy one of the heaviest peer",
       {busy("a", 0), busy("a", 1), busy("b", 2), idle("c", 9)}, "n", true, 3},
      {"full, none idle: the oldest of the heaviest peer",
       {busy("b", 0), busy("a", 3), busy("a", 2), busy("c", 1)}, "n", true, 2},
      {"full, none idle, heaviest peers tied: the oldest of either",
       {busy("a", 4), busy("b", 3), busy("a", 5), busy("b", 6)}, "n", true, 1},
      {"full, none idle, every peer holds one: no swap",
       {busy("a", 0), busy("b", 0), busy("c", 0), busy("d", 0)}, "n", false, std::nullopt},
      {"full, none idle, heaviest holds only one more than the newcomer",
       {busy("n", 0), busy("a", 1), busy("a", 2), busy("b", 3)}, "n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScrapeAdmission admission = admit_scrape_connection(c.open, c.peer, limits);
    EXPECT_EQ(admission.admit, c.admit) << c.name;
    EXPECT_EQ(admission.evict, c.evict) << c.name;
  }
}

// With the listener's own sizes, the peers of a lock-out attempt keep losing
// slots to a newcomer until each holds no more than it.
TEST(ScrapeSlotsTest, FourPeersHoldingEverySlotGiveWayToAFifth) {
  const ScrapeSlotLimits limits{.slots = 16, .per_peer = 4};
  std::vector<ScrapeSlot> open;
  for (int i = 0; i < 16; ++i) open.push_back(busy(std::string(1, static_cast<char>('a' + i % 4)), i));
  int admitted = 0;
  for (;; ++admitted) {
    const ScrapeAdmission admission = admit_scrape_connection(open, "n", limits);
    if (!admission.admit) break;
    ASSERT_TRUE(admission.evict);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(*admission.evict));
    open.push_back(busy("n", 100 + admitted));
  }
  // 16 slots over five peers: the newcomer ends with 3 (a peer kept 4 would
  // be two more than it), bounded by its own share of 4 either way.
  EXPECT_EQ(admitted, 3);
  for (std::string_view peer : {"a", "b", "c", "d"}) {
    EXPECT_GE(std::count_if(open.begin(), open.end(), [&](const ScrapeSlot& s) { return s.peer == peer; }), 3)
        << peer;
  }
}

}  // namespace
}  // namespace strov
