/*
 * Formats a fatal error as one line and writes it to stderr; formatting stands apart, so the line
 * can be had without writing it.
 */
#include "server/fatal.h"

#include "server/log.h"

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

}  // namespace strov
