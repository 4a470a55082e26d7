/*
 * Keeps a balance of CPU nanoseconds that charge lowers, below zero if need be, and refill raises
 * as time passes; wait_at turns a debt into the time needed to refill it.
 */
#include "os/cpu_budget.h"

#include <algorithm>
#include <cmath>

namespace strov {

CpuBudget::CpuBudget(double fraction, Nanoseconds most, TimePoint now)
    : fraction_(std::clamp(fraction, 1e-6, 1.0)),
      most_(static_cast<double>(most.count())),
      balance_(most_),
      refilled_(now) {}

void CpuBudget::refill(TimePoint now) {
  if (now <= refilled_) return;
  // Kept in fractions of a nanosecond: many short refills earn what one long one would.
  balance_ = std::min(most_, balance_ + static_cast<double>((now - refilled_).count()) * fraction_);
  refilled_ = now;
}

CpuBudget::Nanoseconds CpuBudget::wait_at(TimePoint now) {
  refill(now);
  if (balance_ >= 0) return Nanoseconds::zero();
  // Rounded up so the wait does not end early: 10 ms of debt at a fraction of 0.25 takes 40 ms.
  return Nanoseconds(static_cast<Nanoseconds::rep>(std::ceil(-balance_ / fraction_)));
}

void CpuBudget::charge(Nanoseconds used, TimePoint now) {
  refill(now);
  balance_ -= static_cast<double>(std::max(used, Nanoseconds::zero()).count());
}

}  // namespace strov
