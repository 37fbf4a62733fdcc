#include "scripts/names.hpp"

#include <gtest/gtest.h>

#include "scripts/file_hash.hpp"

namespace zelk::scripts {
namespace {

TEST(Names, SnakeCaseAndActionNames) {
  EXPECT_EQ(snake_case_name("My Backup-Job.RHAI"), "my_backup_job.rhai");
  EXPECT_EQ(snake_case_name("Tab\tDot.Ünïcode ẞ"), "tab\tdot.ünïcode_ß");
  EXPECT_EQ(snake_case_name("already_fine.rhai"), "already_fine.rhai");

  EXPECT_EQ(script_action_name("tools/daily_backup.rhai"), "startup.tools.daily_backup");
  EXPECT_EQ(script_action_name("x.rhai"), "startup.x");
  EXPECT_EQ(script_action_name("a.rhai.rhai"), "startup.a");
  EXPECT_EQ(script_action_name(".rhai"), "startup.");
  EXPECT_EQ(script_action_name("a/b/c"), "startup.a.b.c");

  EXPECT_TRUE(is_script_name("a.rhai"));
  EXPECT_TRUE(is_script_name(".rhai"));
  EXPECT_FALSE(is_script_name("rhai"));
  EXPECT_FALSE(is_script_name("readme.rhai.bak"));
}

TEST(Names, HeaderLines) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> minutes;
    bool disabled;
  } cases[] = {
      {"let x = 1;\n   // META: interval: 15\nx", 15, false},
      {"// META: interval: +2", 2, false},
      {"// META: interval: 0", 0, false},
      {"// META: interval: 7\r\n// META: interval: -5\n// META: interval: 5m\n// META: interval:", 7, false},
      {"//META: interval: 3\n// meta: interval: 3\n// META: Interval: 3\n// META interval 3", std::nullopt,
       false},
      {"// META: interval: 18446744073709551616", std::nullopt, false},
      {"// META: disabled: true\n// META: interval: 1", 1, true},
      {"// META: disabled: True", std::nullopt, false},
      {"// META: disabled: true\n// META: disabled: no", std::nullopt, false},
      {"\t// META:disabled:true  ", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto header = parse_script_header(c.text);
    EXPECT_EQ(header.interval_minutes, c.minutes) << c.text;
    EXPECT_EQ(header.disabled, c.disabled) << c.text;
  }
  EXPECT_EQ(interval_ms(15), 900000u);
  EXPECT_EQ(interval_ms(71582), 4294920000u);
  EXPECT_EQ(interval_ms(71583), 4294967295u);
  EXPECT_EQ(interval_ms(~std::uint64_t{0}), 4294967295u);  // the product overflows 64 bits
}

TEST(Names, ContentHash) {
  EXPECT_EQ(content_hash(""), "bd60acb658c79e45");
  EXPECT_EQ(content_hash("abc"), "4aa3e4b34416e6c9");
  EXPECT_EQ(file_hash("/nonexistent/zelk-scripts/x.rhai"), "");
  // Pieces of any size give the hash of the whole.
  const std::string text(1000, 'q');
  SipHasher13 whole(1, 2);
  whole.write(text);
  SipHasher13 pieces(1, 2);
  for (std::size_t i = 0; i < text.size(); i += 7) pieces.write(std::string_view(text).substr(i, 7));
  EXPECT_EQ(whole.finish(), pieces.finish());
  EXPECT_NE(content_hash("abc"), content_hash("abd"));
}

}  // namespace
}  // namespace zelk::scripts
