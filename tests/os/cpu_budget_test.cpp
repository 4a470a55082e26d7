#include "os/cpu_budget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace strov {
namespace {

using namespace std::chrono_literals;
using Nanoseconds = std::chrono::nanoseconds;

// A clock that moves only when told: the budget reads no clock of its own.
struct ManualClock {
  CpuBudget::TimePoint now{std::chrono::hours(1000)};
  void advance(Nanoseconds by) { now += by; }
};

TEST(CpuBudgetTest, DebtIsPaidBackAtTheFractionOfTheWallClock) {
  struct Case {
    double fraction;
    Nanoseconds saved;
    Nanoseconds used;  // charged at once, from full
    Nanoseconds wait;  // then, until out of debt
  };
  const Case cases[] = {
      {0.5, 10ms, 30ms, 40ms},   // 20 ms of debt at half speed
      {0.25, 0ms, 15ms, 60ms},   // nothing saved: the whole job is debt
      {1.0, 5ms, 5ms, 0ms},      // used exactly what was saved: no debt
      {0.35, 50ms, 20ms, 0ms},   // within what was saved
      {0.1, 1ms, 2ms, 10ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fraction " << c.fraction << ", used " << c.used.count() << " ns");
    ManualClock clock;
    CpuBudget budget(c.fraction, c.saved, clock.now);
    EXPECT_EQ(budget.wait_at(clock.now), 0ns);  // starts full
    budget.charge(c.used, clock.now);
    const Nanoseconds wait = budget.wait_at(clock.now);
    EXPECT_GE(wait, c.wait);
    EXPECT_LE(wait, c.wait + 1ns);
    if (wait > 0ns) {
      // In two steps: a refill that dropped what its short step earned
      // would leave the budget in debt after the whole wait.
      clock.advance(wait - 3ns);
      EXPECT_GT(budget.wait_at(clock.now), 0ns) << "out of debt too early";
      clock.advance(3ns);
      EXPECT_EQ(budget.wait_at(clock.now), 0ns) << "still in debt after the wait it gave";
    }
  }
}

TEST(CpuBudgetTest, AQuietSpellSavesNoMoreThanTheMost) {
  ManualClock clock;
  CpuBudget budget(0.5, 10ms, clock.now);
  budget.charge(10ms, clock.now);  // spent exactly
  clock.advance(1h);
  budget.charge(30ms, clock.now);  // an hour earned 10 ms, not 30 minutes
  EXPECT_EQ(budget.wait_at(clock.now), 40ms);
}

// A thread that runs a job whenever the budget allows takes the fraction of
// the CPU over a long stretch, whatever its jobs' length and however much of
// the CPU it gets while it runs.
TEST(CpuBudgetTest, JobsThatKeepToItTakeTheFractionOverALongStretch) {
  struct Case {
    double fraction;
    Nanoseconds job_cpu;
    double cpu_while_running;  // of the wall clock, with others beside it
  };
  const Case cases[] = {
      {0.35, 15ms, 0.5}, {0.35, 15ms, 1.0}, {0.25, 40ms, 0.5}, {0.5, 3ms, 0.9}, {0.1, 25ms, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fraction " << c.fraction << ", jobs of " << c.job_cpu.count() << " ns");
    ManualClock clock;
    const Nanoseconds saved = 50ms;
    CpuBudget budget(c.fraction, saved, clock.now);
    const auto start = clock.now;
    Nanoseconds used{0};
    while (clock.now - start < 100s) {
      clock.advance(budget.wait_at(clock.now));
      clock.advance(Nanoseconds(static_cast<Nanoseconds::rep>(static_cast<double>(c.job_cpu.count()) / c.cpu_while_running)));
      budget.charge(c.job_cpu, clock.now);
      used += c.job_cpu;
    }
    const double share = std::chrono::duration<double>(used).count() / std::chrono::duration<double>(clock.now - start).count();
    // At most the fraction, what was saved and the last job over 100 s; at
    // least the fraction less a job's worth of rounding.
    EXPECT_LE(share, c.fraction + 0.0015);
    EXPECT_GE(share, c.fraction - 0.0015);
  }
}

}  // namespace
}  // namespace strov
