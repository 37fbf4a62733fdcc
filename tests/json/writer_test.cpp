#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.hpp"

namespace zelk::json {
namespace {

TEST(Writer, FloatsTakeTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {3, "3.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {0.001234, "0.001234"},
      {12.5, "12.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-7, "1.5e-7"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {-2.25, "-2.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
  std::string out;
  write_float(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(Writer, StringsEscapeOnlyWhatJsonNeeds) {
  std::string out;
  write_string(out, "a\n\"\x1B\\/é\x7F\t");
  EXPECT_EQ(out, "\"a\\n\\\"\\u001b\\\\/é\x7F\\t\"");
}

TEST(Writer, ValuesAreCompactWithSortedKeys) {
  Json value = {{"b", 1}, {"a", {1.0, -2, nullptr, true, "x"}}, {"A", Json::object()}};
  EXPECT_EQ(dump(value), R"({"A":{},"a":[1.0,-2,null,true,"x"],"b":1})");
}

}  // namespace
}  // namespace zelk::json
