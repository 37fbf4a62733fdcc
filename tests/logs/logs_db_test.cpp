#include "db/logs_db.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "fixture.hpp"
#include "logs/batcher.hpp"

namespace zelk::db {
namespace {

using logs::LogBatchEntry;
using namespace logs::testing;
namespace fs = std::filesystem;

struct LogsDbTest : ::testing::Test {
  TempRoot root;
  FakeClock clock;
  std::shared_ptr<logs::Logger> logger;
  std::unique_ptr<LogsDb> db;

  void SetUp() override {
    clock.wall_s = now_s();  // day files are dated by their modification time
    auto config = config_for(root, clock);
    config.rate_per_sec.reset();
    logger = *logs::Logger::start(config);
    db = std::make_unique<LogsDb>(logger);
  }
  static LogBatchEntry record(std::string src, std::string content, std::uint32_t job = 0, bool error = false,
                              std::uint32_t epoch = 100) {
    return {"core", std::move(src), {}, std::move(content), epoch, job, error, 2};
  }
  std::vector<std::string> contents(const LogFilter& filter) {
    std::vector<std::string> out;
    auto records = db->query(filter);
    for (const auto& r : *records) out.push_back(r.content);
    return out;
  }
};

TEST_F(LogsDbTest, RecordsComeBackAsTheyWereWritten) {
  EXPECT_EQ(*db->insert(record("myapp", "plain")), 0u);
  EXPECT_EQ(
      db->insert_batch({record("core.build.12", "out", 12), LogBatchEntry{"", "", {}, "", 0, 0, false, 0}})
          ->size(),
      2u);
  logs::LogBatcher(logger).push(record("myapp", "via batcher", 0, true, 101));
  LogFilter filter;
  auto records = *db->query(filter);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (LogBatchEntry{"core", "myapp", {}, "via batcher", 101, 0, true, 2}));
  EXPECT_EQ(records[1].src, "build");
  EXPECT_EQ(records[1].job_id, 12u);
  EXPECT_EQ(*db->sources(), (std::vector<std::string>{"core.build.12", "core.myapp"}));
  EXPECT_EQ(*db->source_children(""), (std::vector<std::string>{"core"}));
  EXPECT_EQ(*db->source_children("core"), (std::vector<std::string>{"core.build", "core.myapp"}));
  EXPECT_EQ(*db->source_children("core.build"), (std::vector<std::string>{"core.build.12"}));
  EXPECT_EQ(*db->source_children("core.build.12"), (std::vector<std::string>{}));
}

TEST_F(LogsDbTest, JobFiltersAndPaging) {
  std::vector<LogBatchEntry> batch;
  for (std::uint32_t i = 0; i < 2500; ++i)
    batch.push_back(record("job", std::to_string(i), 7, i % 2 == 0, i));
  batch.push_back(record("elsewhere", "tagged seven", 0, false, 5000));
  batch.back().tags = {"job:7"};
  batch.push_back(record("job", "eight", 8, false, 4000));
  ASSERT_TRUE(db->insert_batch(std::move(batch)));

  LogFilter filter;
  filter.job_ids = std::vector<std::uint32_t>{7, 7};
  filter.limit = 3;
  EXPECT_EQ(contents(filter), (std::vector<std::string>{"tagged seven", "2499", "2498"}));
  // A page beyond the first 2000 lines still finds its lines, errors counted before the limit.
  filter = {};
  filter.job_id = 7;
  filter.error_only = true;
  filter.offset = 1200;
  filter.limit = 2;
  EXPECT_EQ(contents(filter), (std::vector<std::string>{"98", "96"}));
  EXPECT_EQ(*db->count(filter), 2u);
  filter.limit = 0;
  EXPECT_EQ(*db->count(filter), 50u);
}

// Over several job ids a line counts once, but a job's own repeated line is each of its lines.
TEST_F(LogsDbTest, ManyJobIdsKeepAJobsRepeatedLines) {
  std::vector<LogBatchEntry> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(record("job", "same", 9));
  batch.push_back(record("job", "same", 10));
  batch.push_back(record("shared", "both"));
  batch.back().tags = {"job:9", "job:10"};
  for (const char* tag : {"job:9", "job:10"}) {
    batch.push_back(record("shared", "alone"));
    batch.back().tags = {tag};
  }
  ASSERT_TRUE(db->insert_batch(std::move(batch)));
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::uint32_t> ids;
    Lines lines;
  } cases[] = {
      {{9}, {"same", "same", "same", "both", "alone"}},
      {{9, 9}, {"same", "same", "same", "both", "alone"}},
      {{9, 10}, {"same", "same", "same", "both", "alone", "same", "alone"}},
      {{10, 9}, {"same", "both", "alone", "same", "same", "same", "alone"}},
  };
  for (const auto& c : cases) {
    LogFilter filter;
    filter.job_ids = c.ids;
    EXPECT_EQ(contents(filter), c.lines) << c.ids.size() << " ids from " << c.ids.front();
    EXPECT_EQ(*db->count(filter), c.lines.size()) << c.ids.size() << " ids from " << c.ids.front();
  }
}

TEST_F(LogsDbTest, Deletions) {
  for (auto src : {"core.build.7", "core.7x", "core.build.17", "other.a"})
    ASSERT_TRUE(db->insert({"", src, {}, "l"}));
  ASSERT_TRUE(db->insert({"", "core.build.7", {}, "second line"}));
  EXPECT_EQ(*db->delete_for_jobs({0}), 0u);
  EXPECT_EQ(*db->delete_for_jobs({7, 7}), 1u);
  EXPECT_EQ(*db->sources(), (std::vector<std::string>{"core.7x", "core.build.17", "other.a"}));
  EXPECT_EQ(*db->delete_older_than(static_cast<std::uint32_t>(clock.wall_s - 86400)), 0u);
  EXPECT_EQ(*db->delete_by_src("other*"), 1u);
  EXPECT_EQ(*db->delete_older_than(static_cast<std::uint32_t>(clock.wall_s.load())), 4u);  // 2 files, 2 lines
  EXPECT_TRUE(db->sources()->empty());
}

TEST(LogsDb, AnUnlistableRootIsADatabaseError) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.dir = (root.path / "file").string();
  write_file(config.dir, "not a folder");
  LogsDb db(*logs::Logger::start(config));
  auto sources = db.sources();
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().text(), "Database error: logger I/O error: Not a directory (os error 20)");
  EXPECT_FALSE(db.query({}));
  EXPECT_FALSE(db.delete_older_than(1));
}

}  // namespace
}  // namespace zelk::db
