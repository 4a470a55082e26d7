#include "http/buffer_budget.h"

#include <unordered_set>
#include <utility>

namespace strov {

LeasedBytes::LeasedBytes(std::shared_ptr<BufferBudget> budget, std::string client, std::size_t bytes,
                         bool from_reserve)
    : budget_(std::move(budget)), client_(std::move(client)), bytes_(bytes), from_reserve_(from_reserve) {}

LeasedBytes::~LeasedBytes() { budget_->release(client_, bytes_, from_reserve_); }

void LeasedBytes::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  budget_->release(client_, freed, from_reserve_);
}

BufferBudget::BufferBudget(std::size_t limit, std::size_t per_client_limit, Gauge* held_gauge,
                           SmallAskReserve reserve)
    : limit_(limit), per_client_limit_(per_client_limit), held_gauge_(held_gauge), reserve_(reserve) {}

void BufferBudget::publish_held() const {
  if (held_gauge_ != nullptr) held_gauge_->set(static_cast<std::int64_t>(held_));
}

bool BufferBudget::fits_whole(std::size_t bytes) const {
  // What is held passes the open part only by a lone request larger than
  // all of it.
  const std::size_t open_part = limit_ > reserve_.bytes ? limit_ - reserve_.bytes : 0;
  const std::size_t held_open = held_ - held_reserve_;
  return held_ == 0 || (held_open <= open_part && bytes <= open_part - held_open);
}

bool BufferBudget::fits_reserve(std::string_view client, std::size_t bytes) const {
  return bytes <= reserve_.bytes - held_reserve_ && fits_reserve_of_client(client, bytes);
}

bool BufferBudget::fits_reserve_of_client(std::string_view client, std::size_t bytes) const {
  if (!is_small(bytes)) return false;
  if (client.empty()) return true;
  auto share = clients_.find(client);
  const std::size_t held = share == clients_.end() ? 0 : share->second.held_reserve;
  return held <= reserve_.per_client && bytes <= reserve_.per_client - held;
}

bool BufferBudget::fits_client(std::string_view client, std::size_t bytes) const {
  if (client.empty()) return true;
  auto share = clients_.find(client);
  if (share == clients_.end() || share->second.held == 0) return true;
  const std::size_t held = share->second.held;
  return held <= per_client_limit_ && bytes <= per_client_limit_ - held;
}

BufferBudget::Source BufferBudget::grantable_now(std::string_view client, std::size_t bytes) const {
  auto share = clients_.find(client);
  if (share != clients_.end() && share->second.waiting > 0) return Source::none;  // its own earlier asks go first
  if (!fits_client(client, bytes)) return Source::none;
  if (!head_waits_for_whole_ && fits_whole(bytes)) return Source::open_part;
  // The reserve is what lets a small ask pass large ones that wait.
  return !reserve_head_waits_ && fits_reserve(client, bytes) ? Source::reserve : Source::none;
}

void BufferBudget::take(std::string_view client, std::size_t bytes, bool from_reserve) {
  held_ += bytes;
  if (from_reserve) held_reserve_ += bytes;
  auto share = clients_.find(client);
  if (share == clients_.end()) share = clients_.emplace(std::string(client), ClientShare{}).first;
  share->second.held += bytes;
  if (from_reserve) share->second.held_reserve += bytes;
}

void BufferBudget::give_back(const std::string& client, std::size_t bytes, bool from_reserve) {
  held_ -= bytes;
  if (from_reserve) held_reserve_ -= bytes;
  auto share = clients_.find(client);
  share->second.held -= bytes;
  if (from_reserve) share->second.held_reserve -= bytes;
  if (share->second.held == 0 && share->second.waiting == 0) clients_.erase(share);
}

void BufferBudget::grant_waiters(std::list<Grant>& ready) {
  head_waits_for_whole_ = false;
  reserve_head_waits_ = false;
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
    bool from_reserve = false;
    if (head_waits_for_whole_ || !fits_whole(waiter->bytes)) {
      if (!fits_reserve(waiter->client, waiter->bytes)) {
        // The first ask that waits for the open part holds up every later
        // one there; only small asks may still pass it, by the reserve, and
        // only until one of them waits for the reserve's own room.
        head_waits_for_whole_ = true;
        if (fits_reserve_of_client(waiter->client, waiter->bytes)) {
          reserve_head_waits_ = true;
          return;
        }
        if (small_waiting_ == 0 || held_reserve_ == reserve_.bytes) return;
        held_back.insert(waiter->client);
        ++waiter;
        continue;
      }
      from_reserve = true;
    }
    take(waiter->client, waiter->bytes, from_reserve);
    --clients_.find(waiter->client)->second.waiting;
    if (is_small(waiter->bytes)) --small_waiting_;
    ready.push_back(Grant{std::move(waiter->client), waiter->bytes, from_reserve, std::move(waiter->granted)});
    waiter = waiters_.erase(waiter);
  }
}

void BufferBudget::run_grants(std::list<Grant>& ready) {
  for (Grant& grant : ready) {
    grant.granted(
        std::make_shared<LeasedBytes>(shared_from_this(), std::move(grant.client), grant.bytes, grant.from_reserve));
  }
}

BufferBudget::Ticket BufferBudget::acquire(std::string_view client, std::size_t bytes, Granted granted) {
  Source source;
  {
    std::lock_guard lock(mutex_);
    source = grantable_now(client, bytes);
    if (source == Source::none) {
      auto share = clients_.find(client);
      if (share == clients_.end()) share = clients_.emplace(std::string(client), ClientShare{}).first;
      // First in line for its client and within its part: what it waits for
      // is the whole budget, and later asks must not overtake it.
      if (share->second.waiting == 0 && fits_client(client, bytes)) {
        head_waits_for_whole_ = true;
        if (fits_reserve_of_client(client, bytes)) reserve_head_waits_ = true;
      }
      ++share->second.waiting;
      if (is_small(bytes)) ++small_waiting_;
      const Ticket ticket = next_ticket_++;
      waiters_.push_back(Waiter{ticket, std::string(client), bytes, std::move(granted)});
      return ticket;
    }
    take(client, bytes, source == Source::reserve);
    publish_held();
  }
  granted(std::make_shared<LeasedBytes>(shared_from_this(), std::string(client), bytes, source == Source::reserve));
  return 0;
}

BufferLease BufferBudget::try_acquire(std::string_view client, std::size_t bytes) {
  Source source;
  {
    std::lock_guard lock(mutex_);
    source = grantable_now(client, bytes);
    if (source == Source::none) return nullptr;
    take(client, bytes, source == Source::reserve);
    publish_held();
  }
  return std::make_shared<LeasedBytes>(shared_from_this(), std::string(client), bytes, source == Source::reserve);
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
    if (is_small(waiter->bytes)) --small_waiting_;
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

void BufferBudget::release(const std::string& client, std::size_t bytes, bool from_reserve) {
  if (bytes == 0) return;  // a lease shrunk to nothing, going: its client may be forgotten already
  std::list<Grant> ready;
  {
    std::lock_guard lock(mutex_);
    give_back(client, bytes, from_reserve);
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

std::size_t BufferBudget::held_from_reserve() const {
  std::lock_guard lock(mutex_);
  return held_reserve_;
}

std::size_t BufferBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace strov
