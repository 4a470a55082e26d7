#include "http/buffer_budget.h"

#include <utility>
#include <vector>

namespace strov {

LeasedBytes::LeasedBytes(std::shared_ptr<BufferBudget> budget, std::size_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

LeasedBytes::~LeasedBytes() { budget_->release(bytes_); }

void LeasedBytes::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(freed);
}

BufferBudget::BufferBudget(std::size_t limit, Gauge* held_gauge) : limit_(limit), held_gauge_(held_gauge) {}

void BufferBudget::publish_held() const {
  if (held_gauge_ != nullptr) held_gauge_->set(static_cast<std::int64_t>(held_));
}

bool BufferBudget::fits(std::size_t bytes) const {
  // held_ passes the limit only by a lone request larger than all of it.
  return held_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_);
}

void BufferBudget::acquire(std::size_t bytes, Granted granted) {
  if (BufferLease lease = take_or_queue(bytes, &granted)) granted(std::move(lease));
}

BufferLease BufferBudget::try_acquire(std::size_t bytes) { return take_or_queue(bytes, nullptr); }

BufferLease BufferBudget::take_or_queue(std::size_t bytes, Granted* granted) {
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || !fits(bytes)) {
      if (granted != nullptr) waiters_.push_back(Waiter{bytes, std::move(*granted)});
      return nullptr;
    }
    held_ += bytes;
    publish_held();
  }
  return std::make_shared<LeasedBytes>(shared_from_this(), bytes);
}

void BufferBudget::release(std::size_t bytes) {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
    while (!waiters_.empty() && fits(waiters_.front().bytes)) {
      held_ += waiters_.front().bytes;
      ready.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    publish_held();
  }
  // Outside the lock: a grant may free bytes of its own at once.
  for (Waiter& waiter : ready) waiter.granted(std::make_shared<LeasedBytes>(shared_from_this(), waiter.bytes));
}

std::size_t BufferBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BufferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace strov
