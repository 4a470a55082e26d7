// Standard error is the server's only log: one line per event, no timestamp,
// level or prefix. Standard output is never written.

#ifndef STROV_OS_LOG_H_
#define STROV_OS_LOG_H_

#include <string>
#include <string_view>
#include <system_error>

namespace strov {

// Writes `line` and a line feed to standard error as one write, so lines from
// different events never interleave.
void write_stderr_line(std::string_view line);

// The system's description of an error followed by its number, the form every
// log line and fatal report uses: "No space left on device (os error 28)".
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& error);

}  // namespace strov

#endif  // STROV_OS_LOG_H_
