#include <gtest/gtest.h>

#include "json/node.hpp"
#include "json/writer.hpp"

namespace zelk::json {
namespace {

std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(Reader, MalformedTextGivesItsMessageAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x28\xA1\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\n\n  @", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  EXPECT_TRUE(parse("[1,").error().is_syntax());
}

TEST(Reader, NestingStopsAtDepth128) {
  EXPECT_EQ(error_of(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(std::string(100000, '[')).substr(0, 24), "recursion limit exceeded");
}

TEST(Reader, NumbersKeepTheirKind) {
  auto kinds = [](std::string_view text) { return parse(text)->kind; };
  EXPECT_EQ(kinds("0"), Node::Kind::Unsigned);
  EXPECT_EQ(kinds("18446744073709551615"), Node::Kind::Unsigned);
  EXPECT_EQ(kinds("18446744073709551616"), Node::Kind::Float);
  EXPECT_EQ(kinds("-1"), Node::Kind::Signed);
  EXPECT_EQ(parse("-9223372036854775808")->i, INT64_MIN);
  EXPECT_EQ(kinds("-9223372036854775809"), Node::Kind::Float);
  EXPECT_EQ(kinds("2.0"), Node::Kind::Float);
  EXPECT_EQ(kinds("1e3"), Node::Kind::Float);
  EXPECT_EQ(parse("1e-400")->f, 0.0);
}

TEST(Reader, StringsDecodeEscapesAndSurrogatePairs) {
  EXPECT_EQ(parse(R"("a\"\\\/\b\f\n\r\t")")->text, "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse(R"("\u00e9\uD834\uDD1E")")->text, "é\xF0\x9D\x84\x9E");
  EXPECT_EQ(parse("\"é€\"")->text, "é€");
}

TEST(Reader, ValueObjectsKeepTheLastOfARepeatedKeyAndSortKeys) {
  auto value = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(dump(*value), R"({"a":2,"b":3})");
  EXPECT_EQ(dump(*parse_value(" [ 1 , { } ]\n")), "[1,{}]");
}

TEST(Reader, UnexpectedPartNamesTheValueMet) {
  struct Case {
    const char* text;
    const char* part;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-3", "integer `-3`"},
      {"2.0", "floating point `2.0`"},
      {"[]", "sequence"},
      {"{}", "map"},
      {R"("q\"b\\")", R"(string "q\"b\\")"},
      {R"("\n\t\r\u0000\u001b\u007f")", R"(string "\n\t\r\0\u{1b}\u{7f}")"},
      {R"("\u0085é/")", R"(string "\u{85}é/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text)->unexpected(), c.part) << c.text;
}

}  // namespace
}  // namespace zelk::json
