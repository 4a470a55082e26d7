// The bound on the bytes the server buffers for requests: request bodies
// being received, and those waiting for the main thread or a worker, and
// world documents until they are written, take their share from one budget
// that every connection draws on. A body whose
// share does not fit waits, unread, until other bodies let theirs go, so
// thousands of large uploads at once queue instead of exhausting memory.
//
// Each client (the key its requests are counted under) may hold at most a
// part of the budget, so that one client's stalled or trickling bodies can
// hold up only its own further requests: a client whose part is used up
// waits for its own leases to go, while everyone else's asks pass it by.
//
// A small part of the budget is kept for small asks (a typical save, a
// world GET's reply): large ones never take it, so clients that fill the
// rest with large, slow bodies still leave room for everyone's small ones.
// A small ask takes from the reserve only when the rest has no room (or a
// large ask waits for it), and the caller gives what it took from there a
// short deadline, so a reserve share cannot be held long.
//
// Thread-safe: any thread may ask, cancel and release.

#ifndef STROV_HTTP_BUFFER_BUDGET_H_
#define STROV_HTTP_BUFFER_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "metrics/instruments.h"
#include "text/text_table.h"

namespace strov {

class BufferBudget;

// The part of the budget kept for small asks. None by default.
struct SmallAskReserve {
  std::size_t bytes = 0;        // of the whole limit
  std::size_t largest_ask = 0;  // an ask of at most this much is small
  std::size_t per_client = 0;   // of the reserve, one client holds at most this
};

// A share of the budget, given back when the last copy of its handle is gone.
// Copies share one share, so a body can travel in copyable jobs.
class LeasedBytes {
 public:
  LeasedBytes(std::shared_ptr<BufferBudget> budget, std::string client, std::size_t bytes, bool from_reserve);
  ~LeasedBytes();
  LeasedBytes(const LeasedBytes&) = delete;
  LeasedBytes& operator=(const LeasedBytes&) = delete;

  std::size_t bytes() const { return bytes_; }
  // Taken from the part kept for small asks: to be given back soon.
  bool from_reserve() const { return from_reserve_; }
  // Gives back what is held beyond `bytes` (no-op when it holds less).
  void shrink_to(std::size_t bytes);

 private:
  std::shared_ptr<BufferBudget> budget_;
  std::string client_;
  std::size_t bytes_;
  bool from_reserve_;
};

using BufferLease = std::shared_ptr<LeasedBytes>;

class BufferBudget : public std::enable_shared_from_this<BufferBudget> {
 public:
  // `granted` runs with the lease once it is taken: on the asking thread when
  // the bytes fit at once, otherwise on whichever thread frees enough of
  // them. It must not call back into the budget synchronously for more.
  using Granted = std::function<void(BufferLease lease)>;
  // Names an ask that waits, for cancel; 0 names none.
  using Ticket = std::uint64_t;

  // `per_client_limit`: the most one client may hold at once, except that a
  // client holding nothing may always take one lease of any size, as long as
  // the whole budget has room. `held_gauge`, when given, is kept at the bytes
  // held.
  // `reserve`: the part of `limit` kept for small asks (the per-client limit
  // counts what a client holds there too).
  BufferBudget(std::size_t limit, std::size_t per_client_limit, Gauge* held_gauge = nullptr,
               SmallAskReserve reserve = {});
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Leases `bytes` for `client` (empty: a client held to the whole budget
  // only). Asks are granted in the order made, with one exception: an ask
  // that waits for its own client's leases to go does not hold up other
  // clients' asks behind it; and a small ask (see SmallAskReserve) may pass
  // asks that wait for the open part by taking from the reserve, which no
  // larger ask takes. So a large body is not starved by a stream of small
  // ones, no client is starved by another, and small asks are not starved by
  // large ones. A request for more than the whole budget is granted when
  // nothing else is held.
  // Returns 0 when granted at once (`granted` has run), else the ask's
  // ticket.
  Ticket acquire(std::string_view client, std::size_t bytes, Granted granted);
  // Leases `bytes` now if acquire would grant them at once; otherwise none,
  // and nothing is queued.
  BufferLease try_acquire(std::string_view client, std::size_t bytes);
  // Withdraws an ask that still waits; its `granted` never runs and is
  // destroyed here. False when the ask was granted already or is unknown.
  bool cancel(Ticket ticket);

  std::size_t limit() const { return limit_; }
  std::size_t per_client_limit() const { return per_client_limit_; }
  std::size_t held() const;
  std::size_t held_by(std::string_view client) const;
  std::size_t held_from_reserve() const;
  std::size_t waiting() const;

 private:
  friend class LeasedBytes;
  struct Waiter {
    Ticket ticket;
    std::string client;
    std::size_t bytes;
    Granted granted;
  };
  struct ClientShare {
    std::size_t held = 0;          // from either part
    std::size_t held_reserve = 0;  // of it, from the reserve
    std::size_t waiting = 0;       // asks of this client in waiters_
  };
  struct Grant {
    std::string client;
    std::size_t bytes;
    bool from_reserve;
    Granted granted;
  };
  // Where an ask may be taken from now.
  enum class Source { none, open_part, reserve };

  // The rest are called with mutex_ held.
  // Whether `bytes` fit the part open to every ask.
  bool fits_whole(std::size_t bytes) const;
  bool fits_client(std::string_view client, std::size_t bytes) const;
  bool is_small(std::size_t bytes) const { return bytes <= reserve_.largest_ask && reserve_.bytes > 0; }
  bool fits_reserve(std::string_view client, std::size_t bytes) const;
  bool fits_reserve_of_client(std::string_view client, std::size_t bytes) const;
  // Where an ask made now may be granted at once from.
  Source grantable_now(std::string_view client, std::size_t bytes) const;
  void take(std::string_view client, std::size_t bytes, bool from_reserve);
  void give_back(const std::string& client, std::size_t bytes, bool from_reserve);
  // Grants the waiting asks that may go now, in order, and works out
  // whether one that waits for the whole budget remains.
  void grant_waiters(std::list<Grant>& ready);
  void publish_held() const;

  void release(const std::string& client, std::size_t bytes, bool from_reserve);
  void run_grants(std::list<Grant>& ready);

  const std::size_t limit_;
  const std::size_t per_client_limit_;
  Gauge* const held_gauge_;
  const SmallAskReserve reserve_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;          // from either part
  std::size_t held_reserve_ = 0;  // of it, from the reserve
  std::size_t small_waiting_ = 0;  // small asks in waiters_
  TextTable<ClientShare> clients_;  // the clients that hold or wait for bytes
  std::list<Waiter> waiters_;
  // Some waiter's own client has room for it: it waits for the whole budget,
  // and no later ask may overtake it.
  bool head_waits_for_whole_ = false;
  // The same for the reserve: a small ask within its client's part of it
  // waits for the reserve's own room, and no later small ask passes it.
  bool reserve_head_waits_ = false;
  Ticket next_ticket_ = 1;
};

}  // namespace strov

#endif  // STROV_HTTP_BUFFER_BUDGET_H_
