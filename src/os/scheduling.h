// How many CPUs the process may use, and the priority of a thread's work.

#ifndef STROV_OS_SCHEDULING_H_
#define STROV_OS_SCHEDULING_H_

namespace strov {

// The CPUs this process may run on: a container or an affinity mask may allow
// fewer than the machine has. At least 1.
unsigned usable_cpus();

// Lowers the calling thread's scheduling priority by `nice_increment` steps
// (its nice value, 1 to 19), so its work takes CPU time only that the other
// threads leave. Lowering needs no privilege; a failure leaves the priority
// as it was, which only costs fairness.
void lower_current_thread_priority(int nice_increment);

}  // namespace strov

#endif  // STROV_OS_SCHEDULING_H_
