// The wall clock in whole seconds since the Unix epoch (negative before it),
// for rate windows and file names. Callers take the time as a parameter where
// tests need to drive it.

#ifndef STROV_OS_WALL_CLOCK_H_
#define STROV_OS_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace strov {

inline std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

// The wall clock in nanoseconds since the Unix epoch, the unit of file times.
inline std::int64_t unix_nanoseconds_now() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace strov

#endif  // STROV_OS_WALL_CLOCK_H_
