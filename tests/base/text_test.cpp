#include "base/text.hpp"

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(Text, UnsignedDecimalTakesDigitsWithOptionalPlus) {
  EXPECT_EQ(parse_unsigned<std::uint32_t>("42"), 42u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+42"), 42u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "4294967296", "++1", "1e3", "0x1"})
    EXPECT_EQ(parse_unsigned<std::uint32_t>(bad), std::nullopt) << bad;
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, then the next character stands.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a"),
            "\xEF\xBF\xBD"
            "a");
  // Surrogates encoded in UTF-8 are invalid: each byte is replaced.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("é€𝄞"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(Text, CompletePrefixHoldsBackACharacterCutByTheEnd) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(utf8_complete_prefix("ab" + euro), 5u);
  EXPECT_EQ(utf8_complete_prefix("ab" + euro.substr(0, 2)), 2u);
  EXPECT_EQ(utf8_complete_prefix("ab" + euro.substr(0, 1)), 2u);
  EXPECT_EQ(utf8_complete_prefix("ab\xFF"), 3u);  // already broken: nothing to wait for
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\u00A0x y\u3000\n"), "x y");
  EXPECT_EQ(trim_start("  x "), "x ");
  EXPECT_EQ(trim_end("  x "), "  x");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not white space
}

TEST(Text, CaseMappingIsFullUnicode) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(to_upper("abc_1"), "ABC_1");
}

TEST(Text, SplitLinesDropsCarriageReturnsBeforeLineFeeds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_lines("a\nb\r\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\r"), (V{"a\r"}));
  EXPECT_EQ(split_lines(""), V{});
}

TEST(Text, OsErrorNamesDescriptionAndCode) {
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain /run/a.sock", R"("plain /run/a.sock")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0x"sv, R"("nul\0x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85 \xc2\xa0 é", "\"\\u{85} \xc2\xa0 é\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace zelk
