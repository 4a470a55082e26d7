/*
 * Takes one snapshot of a process, with state, memory and threads from its status file and
 * descriptors from a count of its fd directory.
 */
#include "bench/soak_load/process_reading.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace soak {

ProcessReading read_process(int pid) {
  ProcessReading reading;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  // Stays false when the status file can't be opened, as for a pid that no longer exists.
  bool running = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) {
      running = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      reading.rss_kib = std::stol(line.substr(6));
    } else if (line.rfind("Threads:", 0) == 0) {
      reading.threads = std::stol(line.substr(8));
    }
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(base + "/fd", error), end; !error && it != end; it.increment(error)) {
    ++reading.descriptors;
  }
  // A descriptor directory that can't be listed also makes the process count as not alive, which
  // ends the run in main.
  reading.alive = running && !error;
  return reading;
}

}  // namespace soak
