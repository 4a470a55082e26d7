/*
 * Gathers the process's figures from /proc and system calls and converts the kernel's ticks and
 * pages to seconds and bytes. read_process_figures drives it: the file readers hand text to
 * parsers that touch no files themselves, and a step that fails yields an empty optional instead
 * of an exception or a zero. CPU time and memory come from one stat line and are present or absent
 * together; the start time also needs the boot time.
 */
#include "metrics/process_figures.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace strov {
namespace {

// Accepts digits only, over the whole text: "12x" fails because parsing stops before the end, and
// a sign, a blank or a value past 64 bits fails too.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// /proc files report a size of 0, so they are read to their end.
std::optional<std::string> read_proc_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::uint64_t> count_open_fds() {
  std::error_code error;
  std::uint64_t count = 0;
  // The error_code overloads keep a failed listing from throwing. The error is tested again after
  // the loop, so a partial count is not reported.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  if (error) return std::nullopt;
  // With descriptors 0, 1 and 2 open the listing shows four entries, giving 3. The test for zero
  // keeps the unsigned subtraction from wrapping.
  return count > 0 ? count - 1 : 0;  // not the one the listing itself holds open
}

// The boot time from the clocks, for a /proc that shows no /proc/stat (the
// unit's ProcSubset=pid): the wall clock less the time since boot, which is
// what the kernel reports there, but not cut to whole seconds.
std::optional<double> boot_time_from_clocks() {
  timespec wall{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  // The nanosecond difference may be negative and still adds up: 1000.2 s less 100.7 s is 900 -
  // 0.5 = 899.5.
  return static_cast<double>(wall.tv_sec - since_boot.tv_sec) +
         static_cast<double>(wall.tv_nsec - since_boot.tv_nsec) / 1e9;
}

std::optional<double> boot_time_seconds() {
  const std::optional<std::string> system_stat = read_proc_file("/proc/stat");
  if (const auto boot = system_stat ? parse_boot_time(*system_stat) : std::nullopt) return static_cast<double>(*boot);
  return boot_time_from_clocks();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Fields from the third (state) on, split at single spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(name_end + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // The last field may have no blank after it; npos is then cut down to the length of the rest.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field n of proc(5) is fields[n - 3].
  if (fields.size() < 22) return std::nullopt;
  // Fields 14, 15, 22, 23 and 24 of the line; the last is fields[21], hence the minimum of 22
  // above.
  const auto utime = parse_unsigned(fields[11]);
  const auto stime = parse_unsigned(fields[12]);
  const auto start = parse_unsigned(fields[19]);
  const auto vsize = parse_unsigned(fields[20]);
  const auto rss = parse_unsigned(fields[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view key = "btime ";
  for (std::size_t at = 0; at < proc_stat.size();) {
    std::size_t end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    const std::string_view line = proc_stat.substr(at, end - at);
    if (line.starts_with(key)) return parse_unsigned(line.substr(key.size()));
    // After a last line without a newline this passes the end of the text, which ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

ProcessFigures read_process_figures() {
  ProcessFigures figures;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  const std::optional<std::string> stat_line = read_proc_file("/proc/self/stat");
  const std::optional<ProcStat> stat = stat_line ? parse_proc_stat(*stat_line) : std::nullopt;
  // sysconf returns -1 on failure, and the tick rate is a divisor below.
  if (stat && ticks_per_second > 0 && page_bytes > 0) {
    const double ticks = static_cast<double>(ticks_per_second);
    // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
    figures.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks;
    figures.resident_bytes = stat->resident_pages * static_cast<std::uint64_t>(page_bytes);
    figures.virtual_bytes = stat->virtual_bytes;
    if (const std::optional<double> boot = boot_time_seconds()) {
      figures.start_time_seconds = *boot + static_cast<double>(stat->start_ticks) / ticks;
    }
  }
  figures.open_fds = count_open_fds();
  rlimit limit{};
  // An unlimited soft limit has no number to report, so max_fds stays empty.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) figures.max_fds = limit.rlim_cur;
  return figures;
}

}  // namespace strov
