/*
 * Builds the fatal line, writes it to standard error and, in exit_fatal, ends the process; each
 * function relies on the one before it.
 */
#include "os/fatal.h"

#include <cstdlib>

#include "os/log.h"

namespace strov {

std::string fatal_report_line(std::string_view message, std::string_view description) {
  std::string line = "orvex-strov: fatal: ";
  line.append(message);
  line.append(": ");
  line.append(description);
  return line;
}

void report_fatal(std::string_view message, std::string_view description) {
  write_stderr_line(fatal_report_line(message, description));
}

void exit_fatal(std::string_view message, std::string_view description) {
  // The report comes first, since _Exit does not return.
  report_fatal(message, description);
  std::_Exit(fatal_exit_status);  // the HTTP threads are still running: no static destructors
}

}  // namespace strov
