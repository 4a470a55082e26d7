// What this build is: the project's version and the git commit it was built
// from, fixed when the build was configured (src/os/build_info.cpp.in). Any
// thread may read them.

#ifndef STROV_OS_BUILD_INFO_H_
#define STROV_OS_BUILD_INFO_H_

#include <string_view>

namespace strov {

// "major.minor.patch", as the build's project() names it.
std::string_view build_version();

// The commit's abbreviated hash (12 hex digits), or "unknown" when the source
// was not a git checkout.
std::string_view build_commit();

}  // namespace strov

#endif  // STROV_OS_BUILD_INFO_H_
