#include "http/buffer_budget.h"

#include <unordered_set>
#include <utility>

namespace strov {

LeasedBytes::LeasedBytes(std::shared_ptr<BufferBudget> budget, std::string client, std::size_t bytes)
    : budget_(std::move(budget)), client_(std::move(client)), bytes_(bytes) {}

LeasedBytes::~LeasedBytes() { budget_->release(client_, bytes_); }

void LeasedBytes::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(client_, freed);
}

BufferBudget::BufferBudget(std::size_t limit, std::size_t per_client_limit, Gauge* held_gauge)
    : limit_(limit), per_client_limit_(per_client_limit), held_gauge_(held_gauge) {}

void BufferBudget::publish_held() const {
  if (held_gauge_ != nullptr) held_gauge_->set(static_cast<std::int64_t>(held_));
}

bool BufferBudget::fits_whole(std::size_t bytes) const {
  // held_ passes the limit only by a lone request larger than all of it.
  return held_ == 0 || (held_ <= limit_ && bytes <= limit_ - held_);
}

bool BufferBudget::fits_client(std::string_view client, std::size_t bytes) const {
  if (client.empty()) return true;
  auto share = clients_.find(client);
  if (share == clients_.end() || share->second.held == 0) return true;
  const std::size_t held = share->second.held;
  return held <= per_client_limit_ && bytes <= per_client_limit_ - held;
}

bool BufferBudget::grantable_now(std::string_view client, std::size_t bytes) const {
  if (head_waits_for_whole_) return false;
  auto share = clients_.find(client);
  if (share != clients_.end() && share->second.waiting > 0) return false;  // its own earlier asks go first
  return fits_client(client, bytes) && fits_whole(bytes);
}

void BufferBudget::take(std::string_view client, std::size_t bytes) {
  held_ += bytes;
  auto share = clients_.find(client);
  if (share == clients_.end()) share = clients_.emplace(std::string(client), ClientShare{}).first;
  share->second.held += bytes;
}

void BufferBudget::give_back(const std::string& client, std::size_t bytes) {
  held_ -= bytes;
  auto share = clients_.find(client);
  share->second.held -= bytes;
  if (share->second.held == 0 && share->second.waiting == 0) clients_.erase(share);
}

void BufferBudget::grant_waiters(std::list<Grant>& ready) {
  head_waits_for_whole_ = false;
  // Clients with an earlier ask that waits for their own leases: their later
  // asks wait behind it.
  std::unordered_set<std::string_view> held_back;
  for (auto waiter = waiters_.begin(); waiter != waiters_.end();) {
    if (held_back.contains(waiter->client)) {
      ++waiter;
      continue;
    }
    if (!fits_client(waiter->client, waiter->bytes)) {
      held_back.insert(waiter->client);
      ++waiter;
      continue;
    }
    if (!fits_whole(waiter->bytes)) {
      head_waits_for_whole_ = true;
      return;
    }
    take(waiter->client, waiter->bytes);
    --clients_.find(waiter->client)->second.waiting;
    ready.push_back(Grant{std::move(waiter->client), waiter->bytes, std::move(waiter->granted)});
    waiter = waiters_.erase(waiter);
  }
}

void BufferBudget::run_grants(std::list<Grant>& ready) {
  for (Grant& grant : ready) {
    grant.granted(std::make_shared<LeasedBytes>(shared_from_this(), std::move(grant.client), grant.bytes));
  }
}

BufferBudget::Ticket BufferBudget::acquire(std::string_view client, std::size_t bytes, Granted granted) {
  {
    std::lock_guard lock(mutex_);
    if (!grantable_now(client, bytes)) {
      auto share = clients_.find(client);
      if (share == clients_.end()) share = clients_.emplace(std::string(client), ClientShare{}).first;
      // First in line for its client and within its part: what it waits for
      // is the whole budget, and later asks must not overtake it.
      if (share->second.waiting == 0 && fits_client(client, bytes)) head_waits_for_whole_ = true;
      ++share->second.waiting;
      const Ticket ticket = next_ticket_++;
      waiters_.push_back(Waiter{ticket, std::string(client), bytes, std::move(granted)});
      return ticket;
    }
    take(client, bytes);
    publish_held();
  }
  granted(std::make_shared<LeasedBytes>(shared_from_this(), std::string(client), bytes));
  return 0;
}

BufferLease BufferBudget::try_acquire(std::string_view client, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!grantable_now(client, bytes)) return nullptr;
    take(client, bytes);
    publish_held();
  }
  return std::make_shared<LeasedBytes>(shared_from_this(), std::string(client), bytes);
}

bool BufferBudget::cancel(Ticket ticket) {
  Granted withdrawn;
  std::list<Grant> ready;
  {
    std::lock_guard lock(mutex_);
    auto waiter = waiters_.begin();
    while (waiter != waiters_.end() && waiter->ticket != ticket) ++waiter;
    if (waiter == waiters_.end()) return false;
    auto share = clients_.find(waiter->client);
    --share->second.waiting;
    if (share->second.held == 0 && share->second.waiting == 0) clients_.erase(share);
    withdrawn = std::move(waiter->granted);
    waiters_.erase(waiter);
    grant_waiters(ready);  // it may have held up others
    publish_held();
  }
  // Outside the lock: what the grants and the withdrawn ask hold may give
  // bytes back as they go.
  run_grants(ready);
  return true;
}

void BufferBudget::release(const std::string& client, std::size_t bytes) {
  if (bytes == 0) return;  // a lease shrunk to nothing, going: its client may be forgotten already
  std::list<Grant> ready;
  {
    std::lock_guard lock(mutex_);
    give_back(client, bytes);
    grant_waiters(ready);
    publish_held();
  }
  // Outside the lock: a grant may free bytes of its own at once.
  run_grants(ready);
}

std::size_t BufferBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BufferBudget::held_by(std::string_view client) const {
  std::lock_guard lock(mutex_);
  auto share = clients_.find(client);
  return share == clients_.end() ? 0 : share->second.held;
}

std::size_t BufferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace strov
