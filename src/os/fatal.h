// Fatal reports: conditions the server cannot serve through end the process
// with exit status 101 after one line on standard error.

#ifndef STROV_OS_FATAL_H_
#define STROV_OS_FATAL_H_

#include <string>
#include <string_view>

namespace strov {

inline constexpr int fatal_exit_status = 101;

// "orvex-strov: fatal: <message>: <description>"; `message` is one of the
// fixed texts ("can't create data dir", "can't bind <addr>", ...).
std::string fatal_report_line(std::string_view message, std::string_view description);

// Writes the report line to standard error.
void report_fatal(std::string_view message, std::string_view description);

// Reports and ends the process at once with the fatal status. Used for
// conditions inside a handler that leave nothing sound to go on with (the
// secure random source failing); no destructor runs and no reply is sent, so
// the client sees its connection close.
[[noreturn]] void exit_fatal(std::string_view message, std::string_view description);

}  // namespace strov

#endif  // STROV_OS_FATAL_H_
