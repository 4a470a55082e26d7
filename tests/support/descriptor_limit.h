// Lets a test process hold as many sockets as its hard limit allows.

#ifndef STROV_TESTS_SUPPORT_DESCRIPTOR_LIMIT_H_
#define STROV_TESTS_SUPPORT_DESCRIPTOR_LIMIT_H_

#include <sys/resource.h>

namespace strov::test {

// Raises this process's descriptor limit to its hard limit; returns the limit
// now in force.
inline rlim_t raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_DESCRIPTOR_LIMIT_H_
