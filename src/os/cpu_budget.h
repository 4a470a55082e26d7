// A budget of CPU time that refills with the wall clock: `fraction` of each
// second, up to `most` saved. A thread that keeps to it takes at most that
// fraction of a CPU over any long stretch, however busy the machine. Time is
// passed in, so the accounting is the same whichever clock drives it. Owned
// and touched by one thread.

#ifndef STROV_OS_CPU_BUDGET_H_
#define STROV_OS_CPU_BUDGET_H_

#include <chrono>

namespace strov {

class CpuBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Nanoseconds = std::chrono::nanoseconds;

  // Starts full: a quiet process has saved up. `fraction` is kept in (0, 1].
  CpuBudget(double fraction, Nanoseconds most, TimePoint now);

  // How long from `now` until the budget is out of debt: zero when it is
  // already.
  Nanoseconds wait_at(TimePoint now);

  // Takes `used` CPU time, known only once the work is done; the budget may
  // go into debt by up to that much, paid back before the next wait ends.
  void charge(Nanoseconds used, TimePoint now);

 private:
  void refill(TimePoint now);

  const double fraction_;
  const double most_;  // nanoseconds, as the balance
  double balance_;
  TimePoint refilled_;
};

}  // namespace strov

#endif  // STROV_OS_CPU_BUDGET_H_
