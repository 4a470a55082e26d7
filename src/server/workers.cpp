/*
 * Sets the size and niceness of three thread pools that share one `deliver`.
 */
#include "server/workers.h"

#include <algorithm>

#include "os/scheduling.h"

namespace strov {
namespace {

constexpr unsigned max_hashing_threads = 8;
constexpr int hashing_nice_increment = 10;
constexpr unsigned saving_threads = 4;

}  // namespace

// 16 usable CPUs give 8 hashing threads, 4 give 4.
Workers::Workers(const WorkPool::Deliver& deliver)
    : hashing(std::min(usable_cpus(), max_hashing_threads), hashing_nice_increment, deliver),
      saving(saving_threads, 0, deliver),
      accounts_file(1, 0, deliver) {}

}  // namespace strov
