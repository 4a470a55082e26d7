/*
 * Thin wrappers over Linux calls on the calling thread's affinity, nice value and CPU time, with
 * no state kept between calls.
 */
#include "os/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace strov {

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when it can't tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<unsigned> usable_cpu_numbers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void keep_current_thread_on_cpu(unsigned cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A number past CPU_SETSIZE leaves the set empty, which the kernel refuses, so the thread's mask
  // stays as it was.
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);  // 0: the calling thread
}

// Counts from the present nice value and stops at 19: from 15, an increment of 10 gives 19, not
// 25.
void lower_current_thread_priority(int nice_increment) {
  // On Linux the nice value belongs to the thread named by its id.
  const id_t thread = static_cast<id_t>(::gettid());
  const int current = ::getpriority(PRIO_PROCESS, thread);
  ::setpriority(PRIO_PROCESS, thread, std::min(19, current + nice_increment));
}

std::chrono::nanoseconds current_thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace strov
