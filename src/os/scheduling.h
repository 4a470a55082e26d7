// How many CPUs the process may use, and the priority of a thread's work.

#ifndef STROV_OS_SCHEDULING_H_
#define STROV_OS_SCHEDULING_H_

#include <chrono>
#include <vector>

namespace strov {

// The CPUs this process may run on: a container or an affinity mask may allow
// fewer than the machine has. At least 1.
unsigned usable_cpus();

// The numbers of those CPUs, lowest first; empty when they cannot be told.
std::vector<unsigned> usable_cpu_numbers();

// Keeps the calling thread on that one CPU from now on (threads it starts
// afterwards inherit it). A failure leaves it free to move, which only
// costs the placement.
void keep_current_thread_on_cpu(unsigned cpu);

// Lowers the calling thread's scheduling priority by `nice_increment` steps
// (its nice value, 1 to 19), so its work takes CPU time only that the other
// threads leave. Lowering needs no privilege; a failure leaves the priority
// as it was, which only costs fairness.
void lower_current_thread_priority(int nice_increment);

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds current_thread_cpu_time();
}  // namespace strov

#endif  // STROV_OS_SCHEDULING_H_
