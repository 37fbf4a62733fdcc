/*
 * Checks how records become stored entries and are read back, and how a filter becomes a query and
 * then a page. The context, source and job are dotted parts of one stored name, while the job and
 * the error flag also travel as tags, so reading back has to take them apart again.
 */
#include "logs/record.hpp"

#include <gtest/gtest.h>

#include "logs/filter.hpp"

namespace zelk::logs {
namespace {

// Letters become lower case, a run of other characters becomes one underscore, and underscores at
// either end are dropped.
TEST(LogRecord, SanitizeSourcePart) {
  EXPECT_EQ(sanitize_source_part("My Service--2"), "my_service_2");
  EXPECT_EQ(sanitize_source_part("__Build__"), "build");
  EXPECT_EQ(sanitize_source_part("Ünïcode Name"), "n_code_name");
  EXPECT_EQ(sanitize_source_part("--"), "");
}

// A plain source of two or three parts is stored without the context, and the job is added if that
// leaves at most three parts: billing.worker with 7 becomes billing.worker.7, but a.b.c stays.
// Four parts are folded into one under the context.
TEST(LogRecord, BuildRecordSource) {
  struct Case {
    const char* context;
    const char* src;
    std::optional<std::uint32_t> job;
    const char* stored;
  } cases[] = {
      {"core", "myapp", {}, "core.myapp"},
      {"core", "myapp", 7, "core.myapp.7"},
      {"Web Team", "billing.worker", {}, "billing.worker"},
      {"core", "billing.worker", 7, "billing.worker.7"},
      {"core", "core.build.7", 7, "core.build.7"},
      {"core", "core.build.+7", 7, "core.build.+7"},
      {"core", "a.b.c", 7, "a.b.c"},
      {"core", "svc.*", {}, "core.svc"},
      {"core", "a.b.c.d", {}, "core.a_b_c_d"},
      {"core", "svc.web*", 9, "core.svc.web_9"},
      {"core", "", 5, "core.5"},
      {"", "", {}, ""},
      {"", "x.*", {}, "x"},
      {"", "x..", {}, "x.."},
      {"a b", "one", 3, "a_b.one.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_record_source(c.context, c.src, c.job), c.stored) << c.context << " / " << c.src;
  }
}

TEST(LogRecord, EntryAndBackAgain) {
  LogBatchEntry job_line{"core", "core.build.12", {"job:12", "stream:stdout"}, "hi", 5, 12, true, 3};
  auto entry = job_line.to_log_entry();
  // The job tag is added even if the record already has one; reading back removes both copies and
  // the error tag, and cuts the context and job off the source.
  EXPECT_EQ(entry,
            (LogEntry{"core.build.12", {"job:12", "stream:stdout", "error:1", "job:12"}, "hi", 0, 5, 30}));
  auto back = LogBatchEntry::from_log_entry(entry);
  EXPECT_EQ(back, (LogBatchEntry{"core", "build", {"stream:stdout"}, "hi", 5, 12, true, 3}));

  auto plain =
      LogBatchEntry::from_log_entry(LogBatchEntry{"core", "myapp", {}, "x", 0, 0, false, 0}.to_log_entry());
  // The trip is not exact for level 0: it is stored as 0, which reads back as 1.
  EXPECT_EQ(plain, (LogBatchEntry{"core", "myapp", {}, "x", 0, 0, false, 1}));
  // The job comes from the tag when the last part is no number; job:abc stays a tag.
  auto tagged = LogBatchEntry::from_log_entry({"a.b.c", {"job:abc", "job:7"}, "", 0, 0, 254});
  EXPECT_EQ(tagged, (LogBatchEntry{"a", "b.c", {"job:abc"}, "", 0, 7, false, 4}));
  EXPECT_EQ(LogBatchEntry::from_log_entry({"billing.worker", {}, "", 0, 0, 10}).src, "worker");
  EXPECT_EQ(LogBatchEntry::from_log_entry({"", {}, "", 0, 0, 10}).context_name, "");
}

TEST(LogRecord, Levels) {
  const std::pair<std::uint8_t, std::uint8_t> stored[] = {{0, 0},  {1, 0},   {2, 10},
                                                          {3, 30}, {4, 254}, {255, 254}};
  for (auto [record, entry] : stored) EXPECT_EQ(entry_level(record), entry) << int(record);
  // Reading goes by bands, so a level between the stored values falls to the band below: 29 gives
  // 2, 30 gives 3.
  const std::pair<std::uint8_t, std::uint8_t> read[] = {{0, 1},  {9, 1},   {10, 2}, {29, 2},
                                                        {30, 3}, {253, 3}, {254, 4}};
  for (auto [entry, record] : read) EXPECT_EQ(record_level(entry), record) << int(entry);
}

TEST(LogFilterQuery, PrefixTagsRangeAndLimit) {
  LogFilter filter;
  filter.context_name = "My Ctx";
  auto q = to_log_query(filter);
  EXPECT_EQ(q.prefix, "my_ctx");
  EXPECT_EQ(q.epoch_to, 4294967295u);
  EXPECT_EQ(q.limit, 1000u);

  filter.src = "**";
  filter.tags = std::vector<std::string>{"a"};
  filter.job_id = 7;
  filter.epoch_from = 3;
  filter.limit = 0;
  filter.offset = 50;
  q = to_log_query(filter);
  // A source of stars alone matches everything, and the context set above no longer narrows the
  // prefix.
  EXPECT_EQ(q.prefix, "");
  EXPECT_EQ(q.tags, (std::vector<std::string>{"a", "job:7"}));
  EXPECT_EQ(q.epoch_from, 3u);
  EXPECT_EQ(q.limit, 2000u);  // the offset and one page, 2000 at most
  filter.src = "svc.w*b*";
  filter.limit = 5000;
  q = to_log_query(filter);
  EXPECT_EQ(q.prefix, "svc.w*b");
  EXPECT_EQ(q.limit, 2000u);
  // Whatever the offset, a query holds no more than that.
  for (auto [offset, limit, covered] :
       {std::tuple{50u, 10u, 60u}, {1990u, 10u, 2000u}, {4000000000u, 10u, 2000u}}) {
    filter.offset = offset;
    filter.limit = limit;
    // The query must also cover the entries the page will skip: 50 + 10 = 60.
    EXPECT_EQ(to_log_query(filter).limit, covered) << offset;
  }
}

TEST(LogFilterQuery, Page) {
  std::vector<LogBatchEntry> records;
  for (std::uint8_t i = 0; i < 6; ++i)
    records.push_back({"core", "s", {}, std::to_string(i), 0, 0, i % 2 == 1, i});
  LogFilter filter;
  filter.error_only = true;
  filter.loglevel_max = 4;
  filter.offset = 1;
  filter.limit = 5;
  auto page = apply_filter_page(records, filter);
  // Errors are 1, 3 and 5; the level bound drops 5 and the offset then skips 1, so the offset
  // counts matching records, not all six.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].content, "3");
  filter = {};
  filter.limit = 0;
  filter.offset = 9;
  EXPECT_TRUE(apply_filter_page(records, filter).empty());
}

}  // namespace
}  // namespace zelk::logs
