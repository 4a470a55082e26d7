// The bound on the bytes the server buffers for requests: request bodies
// being received, and those waiting for the main thread or a worker, and
// world documents until they are written, take their share from one budget
// that every connection draws on. A body whose
// share does not fit waits, unread, until other bodies let theirs go, so
// thousands of large uploads at once queue instead of exhausting memory.

#ifndef STROV_HTTP_BUFFER_BUDGET_H_
#define STROV_HTTP_BUFFER_BUDGET_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "metrics/instruments.h"

namespace strov {

class BufferBudget;

// A share of the budget, given back when the last copy of its handle is gone.
// Copies share one share, so a body can travel in copyable jobs.
class LeasedBytes {
 public:
  LeasedBytes(std::shared_ptr<BufferBudget> budget, std::size_t bytes);
  ~LeasedBytes();
  LeasedBytes(const LeasedBytes&) = delete;
  LeasedBytes& operator=(const LeasedBytes&) = delete;

  std::size_t bytes() const { return bytes_; }
  // Gives back what is held beyond `bytes` (no-op when it holds less).
  void shrink_to(std::size_t bytes);

 private:
  std::shared_ptr<BufferBudget> budget_;
  std::size_t bytes_;
};

using BufferLease = std::shared_ptr<LeasedBytes>;

class BufferBudget : public std::enable_shared_from_this<BufferBudget> {
 public:
  // `granted` runs with the lease once it is taken: on the asking thread when
  // the bytes fit at once, otherwise on whichever thread frees enough of
  // them. It must not call back into the budget synchronously for more.
  using Granted = std::function<void(BufferLease lease)>;

  // `held_gauge`, when given, is kept at the bytes held.
  explicit BufferBudget(std::size_t limit, Gauge* held_gauge = nullptr);
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Leases `bytes`, in the order asked: a request never overtakes an earlier
  // one that waits, so a large body is not starved by a stream of small
  // ones. A request for more than the whole budget is granted when nothing
  // else is held.
  void acquire(std::size_t bytes, Granted granted);
  // Leases `bytes` now if they fit and nobody waits; otherwise none, and
  // nothing is queued.
  BufferLease try_acquire(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  friend class LeasedBytes;
  struct Waiter {
    std::size_t bytes;
    Granted granted;
  };

  // The lease when `bytes` can be had now; otherwise none, with `granted`
  // queued when given.
  BufferLease take_or_queue(std::size_t bytes, Granted* granted);
  void release(std::size_t bytes);
  bool fits(std::size_t bytes) const;  // with mutex_ held
  void publish_held() const;           // with mutex_ held

  const std::size_t limit_;
  Gauge* const held_gauge_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace strov

#endif  // STROV_HTTP_BUFFER_BUDGET_H_
