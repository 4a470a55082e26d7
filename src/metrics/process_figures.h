// The process's own figures, read from /proc when a scrape asks: what every
// Prometheus client reports under process_*.

#ifndef STROV_METRICS_PROCESS_FIGURES_H_
#define STROV_METRICS_PROCESS_FIGURES_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace strov {

// A figure that could not be read is left out of the scrape.
struct ProcessFigures {
  std::optional<double> cpu_seconds;         // user and system time
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> virtual_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;  // the soft limit
};

// The fields of /proc/<pid>/stat a scrape uses, in the kernel's units.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

// Parses the one line of /proc/<pid>/stat. The command name in parentheses
// may hold spaces and parentheses itself, so the fields are counted from the
// last ')'. None when the line is not of that form.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The "btime" of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// This process's figures now.
ProcessFigures read_process_figures();

}  // namespace strov

#endif  // STROV_METRICS_PROCESS_FIGURES_H_
