// Reading the process's figures from /proc: the stat line's fields are
// counted from the end of the command name, which may hold anything.

#include "metrics/process_figures.h"

#include <gtest/gtest.h>

#include <ctime>

namespace strov {
namespace {

// Fields 3-24 of proc(5), as a real line has them: utime 14, stime 15,
// starttime 22, vsize 23, rss 24.
constexpr std::string_view kFieldsAfterName =
    " S 1 100 100 0 -1 4194304 500 0 0 0 250 50 0 0 20 0 9 0 123456 720027648 1406 18446744073709551615 1 1 0 0 "
    "0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcessFiguresTest, StatFieldsAreCountedFromTheLastParenthesis) {
  for (std::string_view name : {"(orvex-strov)", "(a b)", "(x) S 9 9 (y)", "()"}) {
    const std::string line = "4242 " + std::string(name) + std::string(kFieldsAfterName);
    const std::optional<ProcStat> stat = parse_proc_stat(line);
    ASSERT_TRUE(stat) << name;
    EXPECT_EQ(stat->utime_ticks, 250u) << name;
    EXPECT_EQ(stat->stime_ticks, 50u) << name;
    EXPECT_EQ(stat->start_ticks, 123456u) << name;
    EXPECT_EQ(stat->virtual_bytes, 720027648u) << name;
    EXPECT_EQ(stat->resident_pages, 1406u) << name;
  }
  for (std::string_view bad : {"", "4242 orvex-strov S 1", "4242 (cut) S 1 100 100 0 -1 4194304 500",
                               "4242 (x) S 1 100 100 0 -1 4194304 500 0 0 0 2x0 50 0 0 20 0 9 0 1 2 3"}) {
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
  }
}

TEST(ProcessFiguresTest, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("btime 12"), 12u);
  EXPECT_FALSE(parse_boot_time("cpu 1\nxbtime 5\n"));
  EXPECT_FALSE(parse_boot_time("btime soon\n"));
}

// This very process: the figures are there and plausible.
TEST(ProcessFiguresTest, OwnFiguresAreReadAndPlausible) {
  const ProcessFigures figures = read_process_figures();
  ASSERT_TRUE(figures.resident_bytes && figures.open_fds && figures.start_time_seconds && figures.cpu_seconds);
  EXPECT_GT(*figures.resident_bytes, 100'000u);
  EXPECT_GE(*figures.open_fds, 3u);  // at least standard input, output and error
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*figures.start_time_seconds, now + 1);
  EXPECT_GT(*figures.start_time_seconds, now - 3600);  // started within the hour
}

}  // namespace
}  // namespace strov
