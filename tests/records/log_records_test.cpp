#include "records/log_records.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "read_result.hpp"
#include "records/script_index.hpp"

namespace zelk {
namespace {

using testing::value_result;

TEST(LogFilter, DefaultsAndReadingErrors) {
  for (const char* empty : {"{}", "[]"}) {
    auto f = LogFilter::from_value(*json::parse_value(empty));
    ASSERT_TRUE(f) << empty;
    EXPECT_EQ(f->limit, 1000u);
    EXPECT_EQ(f->offset, 0u);
    EXPECT_FALSE(f->error_only || f->context_name || f->job_ids);
  }
  auto seven = LogFilter::from_value(*json::parse_value(R"(["c",null,["t"],1,2,3,true])"));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->context_name, "c");
  EXPECT_EQ(seven->loglevel_max, 3);
  EXPECT_TRUE(seven->error_only);
  EXPECT_EQ(seven->limit, 1000u);
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"limit":null})", "invalid type: null, expected u32"},
      {R"({"limit":0,"context_name":null})", "ok"},
      {R"({"context_name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"loglevel_max":256})", "invalid value: integer `256`, expected u8"},
      {R"({"epoch_from":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"job_id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"job_ids":[1.5]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"tags":"t"})", "invalid type: string \"t\", expected a sequence"},
      {R"([null,null,null,null,null,null,null])", "invalid type: null, expected a boolean"},
      {"[null,null,null,null,null,null,false,1,0,null,null,1]",
       "invalid length 12, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct LogFilter"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<LogFilter>(c.input), c.error) << c.input;
}

// Stands in for the server's log record: the views read only these members.
struct Entry {
  std::string src = "core.web";
  std::string content = "hello";
  std::uint32_t epoch = 5;
  std::uint32_t job_id = 3;
  bool error = true;
};

TEST(LogViews, FromTheServerRecord) {
  const std::vector<Entry> entries(1);
  EXPECT_EQ(json::dump(log_views_to_value<LogLine>(entries)),
            R"([{"content":"hello","job_id":3,"src":"core.web","stream":"stderr","timestamp_ms":5000}])");
  EXPECT_EQ(json::dump(log_views_to_value<LogEntryView>(entries)),
            R"([{"content":"hello","epoch":5,"error":true,"job_id":3,"src":"core.web"}])");
}

TEST(MetaEntry, ListFromIndexText) {
  const char* one = R"({"name":"n","kind":"sh","rel_path":"a.sh","hash":"h","action_name":"a"})";
  auto list = MetaEntry::list_from_json(std::string(" [") + one + ",[\"m\",\"py\",\"b.py\",\"h2\",\"b\"]]\n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].rel_path, "b.py");
  EXPECT_TRUE(MetaEntry::list_from_json("[]")->empty());
  struct Case {
    std::string input;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {one, "invalid type: map, expected a sequence at line 1 column 71"},
      {std::string("[") + one + R"(,{"name":"n","kind":"k","rel_path":"r","hash":"h"}])",
       "missing field `action_name` at line 1 column 122"},
      {std::string("[") + one + ",[\"n\",\"k\"]]",
       "invalid length 2, expected struct MetaEntry with 5 elements at line 1 column 82"},
      {std::string("[") + one + ",]", "trailing comma at line 1 column 74"},
      {std::string("[") + one + "] []", "trailing characters at line 1 column 75"},
      {"[5]", "invalid type: integer `5`, expected struct MetaEntry at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = MetaEntry::list_from_json(c.input);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace zelk
