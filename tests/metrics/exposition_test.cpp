// The text exposition as a scraper parses it: escaping, number forms, and
// histograms as cumulative buckets ending in +Inf with their sum and count.

#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "metrics/instruments.h"

namespace strov {
namespace {

using namespace std::chrono_literals;

TEST(ExpositionTest, LabelValuesAndHelpAreEscapedAsTheFormatRequires) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain", R"(plain)"},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"caf\xc3\xa9 {,=}", "caf\xc3\xa9 {,=}"},  // UTF-8 and punctuation pass as they are
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    const Label labels[] = {{"route", "ping"}, {"detail", c.value}};
    append_sample(out, "m_total", labels, 1);
    EXPECT_EQ(out, "m_total{route=\"ping\",detail=\"" + std::string(c.written) + "\"} 1\n") << c.value;
  }

  // Help text keeps its quotes: only backslash and line feed are escaped.
  std::string header;
  append_family_header(header, "m_total", MetricType::counter, "a \"quoted\" back\\slash\nand more");
  EXPECT_EQ(header, "# HELP m_total a \"quoted\" back\\\\slash\\nand more\n# TYPE m_total counter\n");
}

TEST(ExpositionTest, NumbersAreWrittenInTheirShortestExactForm) {
  struct Case {
    double value;
    std::string_view written;
  };
  const Case cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {268435456, "268435456"},
      {0.0005, "0.0005"},
      {0.1, "0.1"},
      {1798068088.79, "1798068088.79"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {1e-300, "1e-300"},  // too long without an exponent
  };
  for (const Case& c : cases) {
    std::string out;
    append_sample(out, "g", {}, c.value);
    EXPECT_EQ(out, "g " + std::string(c.written) + "\n");
  }
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndWithInfSumAndCount) {
  const Label labels[] = {{"route", "me"}};
  HistogramSnapshot snapshot{{0.005, 0.5}, {2, 0, 3}, 7.25};
  std::string out;
  append_histogram(out, "d_seconds", labels, snapshot);
  EXPECT_EQ(out,
            "d_seconds_bucket{route=\"me\",le=\"0.005\"} 2\n"
            "d_seconds_bucket{route=\"me\",le=\"0.5\"} 2\n"
            "d_seconds_bucket{route=\"me\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{route=\"me\"} 7.25\n"
            "d_seconds_count{route=\"me\"} 5\n");

  std::string unlabelled;
  append_histogram(unlabelled, "e_seconds", {}, HistogramSnapshot{{1}, {0, 0}, 0});
  EXPECT_EQ(unlabelled,
            "e_seconds_bucket{le=\"1\"} 0\n"
            "e_seconds_bucket{le=\"+Inf\"} 0\n"
            "e_seconds_sum 0\n"
            "e_seconds_count 0\n");
}

TEST(DurationHistogramTest, BoundsAreInclusiveAndTheSumIsExactSeconds) {
  DurationHistogram histogram;
  histogram.observe(1ms);      // exactly the 0.001 bound: in that bucket
  histogram.observe(1001us);   // just past it: the next one
  histogram.observe(0ns);      // the first bucket
  histogram.observe(-5ms);     // a clock step backwards counts as zero
  histogram.observe(11s);      // past every bound
  const HistogramSnapshot snapshot = histogram.snapshot();
  ASSERT_EQ(snapshot.upper_bounds.size(), duration_bucket_bounds_ns.size());
  ASSERT_EQ(snapshot.counts.size(), snapshot.upper_bounds.size() + 1);
  EXPECT_EQ(snapshot.upper_bounds.front(), 0.0005);
  EXPECT_EQ(snapshot.upper_bounds.back(), 10.0);
  EXPECT_EQ(snapshot.upper_bounds[1], 0.001);
  EXPECT_EQ(snapshot.counts[0], 2u);
  EXPECT_EQ(snapshot.counts[1], 1u);
  EXPECT_EQ(snapshot.counts[2], 1u);
  EXPECT_EQ(snapshot.counts.back(), 1u);
  std::uint64_t total = 0;
  for (std::uint64_t count : snapshot.counts) total += count;
  EXPECT_EQ(total, 5u);
  EXPECT_DOUBLE_EQ(snapshot.sum, 0.001 + 0.001001 + 11);
}

}  // namespace
}  // namespace strov
