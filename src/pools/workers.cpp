#include "pools/workers.h"

#include <algorithm>
#include <chrono>

#include "os/scheduling.h"

namespace strov {
namespace {

constexpr unsigned max_hashing_threads = 8;
// The lowest priority: a hash takes CPU time only in the gaps the request
// threads leave (which every real load has), so a login burst barely moves
// the light requests' tail. At +10 a hash could still hold a CPU for a whole
// scheduler tick beside a busy request thread: on two CPUs /api/me's p99
// under 16 clients logging in was 5-10x its figure alone, at +19 about 1x,
// with as many logins a second.
constexpr int hashing_nice_increment = 19;
// But requests that keep every CPU busy leave no gaps: on two CPUs under a
// flood of /api/me the threads at +19 hashed 1-10 times a second, against
// 60-70 with no light load. So one more thread hashes at the requests' own
// priority for up to half a CPU: under any load the passwords keep about a
// third of their rate, the requests lose at most that half CPU, and beyond
// it the hashes wait for the gaps again. 50 ms saved (a few hashes) lets the
// first logins after a quiet spell through at once.
constexpr ReservedShare hashing_share{.threads = 1, .fraction = 0.5, .saved = std::chrono::milliseconds(50)};
constexpr unsigned saving_threads = 4;

// Half the CPUs: the other half stays free for the threads that answer
// requests (one per CPU up to five, the main thread among them), which a hash beside
// them on every CPU would delay even at a lower priority.
unsigned hashing_threads() { return std::clamp(usable_cpus() / 2, 1u, max_hashing_threads); }

}  // namespace

Workers::Workers(const WorkPool::Deliver& deliver, ServerMetrics& metrics)
    : metrics(metrics),
      hashing(hashing_threads(), hashing_nice_increment, deliver,
              PoolGauges{&metrics.hashes_waiting, &metrics.hashes_running}, hashing_share),
      saving(saving_threads, 0, deliver),
      accounts_file(1, 0, deliver) {}

}  // namespace strov
