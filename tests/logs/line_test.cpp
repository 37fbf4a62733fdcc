#include "logs/line.hpp"

#include <gtest/gtest.h>

namespace zelk::logs {
namespace {

TEST(LineFormat, TagsAndContent) {
  struct Case {
    std::vector<std::string> tags;
    std::string content;
    std::string line;
  } cases[] = {
      {{}, "x", "5\t0\t10\t-\tx\n"},
      {{"-"}, "x", "5\t0\t10\t-\tx\n"},
      {{""}, "x", "5\t0\t10\t\tx\n"},
      {{" "}, "x", "5\t0\t10\t\tx\n"},
      {{"job:5", "stream:stdout"}, "x", "5\t0\t10\tjob:5,stream:stdout\tx\n"},
      {{"a b,c"}, "x", "5\t0\t10\tabc\tx\n"},
      {{"a", " ", "b"}, "x", "5\t0\t10\ta,,b\tx\n"},
      {{"n\u00a0o\u3000w\u2028s"}, "", "5\t0\t10\tnows\t\n"},
      {{"\xe2\x28,"}, "", "5\t0\t10\t\xe2\x28\t\n"},
      {{"a\x85\xa0\xc2\x85"
        "b"},
       "",
       "5\t0\t10\ta\x85\xa0"
       "b\t\n"},
      {{}, "one\rtwo\nthree\r\nfour\tfive", "5\t0\t10\t-\tone[BR]two[BR]three[BR]four five\n"},
      {{}, "a\r\r\nb\r", "5\t0\t10\t-\ta[BR][BR]b[BR]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line({"s", c.tags, c.content, 0, 5, 10}, 99), c.line) << c.content;
  }
  EXPECT_EQ(format_line({"s", {}, "x", 7, 0, 254}, 0x1'0000'0003ull), "3\t7\t254\t-\tx\n");
}

TEST(LineFormat, ParseLine) {
  struct Case {
    std::string line;
    std::optional<LogEntry> entry;
  } cases[] = {
      {"+17\t0\t10\t-\thello", LogEntry{"a.b", {}, "hello", 0, 17, 10}},
      {"17\t0\t10\t\t", LogEntry{"a.b", {}, "", 0, 17, 10}},
      {"017\t4294967295\t255\ta,,b\tx\ty", LogEntry{"a.b", {"a", "", "b"}, "x\ty", 4294967295u, 17, 255}},
      {"1\t0\t0\ta,\t[BR]", LogEntry{"a.b", {"a", ""}, "[BR]", 0, 1, 0}},
      {"17\t0\t256\t-\tx", std::nullopt},
      {"-1\t0\t0\t-\tx", std::nullopt},
      {"4294967296\t0\t0\t-\tx", std::nullopt},
      {"+\t0\t0\t-\tx", std::nullopt},
      {"17\t0\t10\t-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line, "a.b"), c.entry) << c.line;
}

TEST(LineFormat, Sources) {
  EXPECT_EQ(source_dir("/r", "a.b.c"), "/r/a/b/c");
  EXPECT_EQ(source_dir("/r", "core"), "/r/core");
  for (std::string bad : std::vector<std::string>{"", "core..x", ".core", "core.", "a\\b", "a/b.c.d.e",
                                                  std::string("a\0b", 3)}) {
    auto r = source_dir("/r", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid log src '" + bad + "'");
  }
  EXPECT_EQ(source_dir("/r", "a.b.c.d").error().text(), "log src 'a.b.c.d' has 4 parts, max is 3");
}

TEST(LineFormat, DayFiles) {
  EXPECT_EQ(month_day(0), "01-01");
  EXPECT_EQ(month_day(1766102400), "12-19");
  EXPECT_EQ(month_day(951782400), "02-29");  // 2000-02-29
  EXPECT_EQ(day_file_path("/r", "a.b", 1766102400), "/r/a/b/12-19.log");
  EXPECT_EQ(rotated_path("/r/a/12-19.log", 8), "/r/a/12-19.log.8");
  for (auto name : {"12-19.log", "99-99.log"}) EXPECT_TRUE(is_day_file_name(name)) << name;
  for (auto name : {"12-19.log.1", "1-19.log", "12-19.txt", "12_19.log", "12-19.logx"}) {
    EXPECT_FALSE(is_day_file_name(name)) << name;
  }
}

TEST(LineFormat, DayFileDateIsTheLatestNotAfterItsModification) {
  const auto day = [](int y, unsigned m, unsigned d) { return days_from_civil(y, m, d); };
  EXPECT_EQ(day_file_date("12-30.log", day(2026, 1, 2)), day(2025, 12, 30));
  EXPECT_EQ(day_file_date("01-02.log", day(2026, 1, 2)), day(2026, 1, 2));
  EXPECT_EQ(day_file_date("01-03.log", day(2026, 1, 2)), day(2025, 1, 3));
  EXPECT_EQ(day_file_date("02-29.log", day(2026, 3, 1)), day(2024, 2, 29));
  EXPECT_EQ(day_file_date("99-99.log", day(2026, 3, 1)), day(2026, 3, 1));
  const auto date = civil_from_days(day(1999, 12, 31));
  EXPECT_EQ(std::tie(date.year, date.month, date.day), std::make_tuple(1999, 12u, 31u));
}

TEST(LineFormat, PrefixesAndJobTags) {
  for (auto s : {"core", "core.api", "core.api.7"}) EXPECT_TRUE(source_matches_prefix(s, "core")) << s;
  EXPECT_FALSE(source_matches_prefix("corex", "core"));
  EXPECT_TRUE(source_matches_prefix("anything", ""));
  std::vector<std::uint32_t> jobs;
  line_job_tags("1\t0\t0\tjob:7,xjob:8,job:07,job:9,job:7\tjob:10", jobs);
  EXPECT_EQ(jobs, (std::vector<std::uint32_t>{7, 9}));
}

}  // namespace
}  // namespace zelk::logs
