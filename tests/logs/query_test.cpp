#include <gtest/gtest.h>

#include "fixture.hpp"
#include "logs/logger.hpp"

namespace zelk::logs {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::vector<std::string> contents(const Result<std::vector<LogEntry>, LoggerError>& entries) {
  std::vector<std::string> out;
  for (const auto& e : *entries) out.push_back(e.content);
  return out;
}

LogQuery prefix_query(std::string prefix, std::uint64_t limit = 0) {
  LogQuery q;
  q.prefix = std::move(prefix);
  q.limit = limit;
  return q;
}

struct Store {
  TempRoot root;
  FakeClock clock;
  std::shared_ptr<Logger> logger;
  Store() { logger = *Logger::start(config_for(root, clock)); }
  void file(const std::string& rel, const std::string& text, int y = 2025, unsigned m = 12, unsigned d = 19) {
    write_file(root.path / rel, text);
    set_mtime(root.path / rel, y, m, d);
  }
  void log(std::string src, std::string content, std::vector<std::string> tags = {},
           std::uint32_t epoch = 50) {
    logger->log({std::move(src), std::move(tags), std::move(content), 0, epoch, 10});
  }
};

TEST(LogQueries, SourcesAreFoldersOneToThreeDeepHoldingDayFiles) {
  Store s;
  s.file("12-19.log", line(1, "-", "in the root"));
  s.file("core/12-19.log", line(1, "-", "x"));
  s.file("core/api/7/12-19.log", line(1, "-", "x"));
  s.file("corex/12-19.log", line(1, "-", "x"));
  s.file("a/b/c/d/12-19.log", line(1, "-", "too deep"));
  s.file("rot/12-19.log.1", line(1, "-", "rotated only"));
  s.file("other/notes.txt", "x");
  EXPECT_EQ(*s.logger->list_sources(""), (SourceList{"core", "core.api.7", "corex"}));
  EXPECT_EQ(*s.logger->list_sources("core"), (SourceList{"core", "core.api.7"}));
  EXPECT_TRUE(s.logger->list_sources("nothing")->empty());

  TempRoot missing;
  fs::remove_all(missing.path);
  FakeClock clock;
  auto logger = *Logger::start(config_for(missing, clock));
  EXPECT_TRUE(logger->query({})->empty());
  EXPECT_EQ(logger->delete_before("", 4294967295u)->files_removed, 0u);
}

TEST(LogQueries, NewestFirstWithATailPerSource) {
  Store s;
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += line(200 + i, "-", "a" + std::to_string(i));
  s.file("a/12-19.log", lines + line(100, "job:7,x", "a-tagged") + "garbage\n\xff\xfe\t\t\t\t\n");
  s.file("b/12-19.log", line(100, "job:7", "b-tagged") + line(99, "x", "b-old"));
  s.file("b/12-18.log", line(300, "-", "b-from-yesterday"), 2025, 12, 18);
  fs::create_directory(s.root.path / "b/01-01.log");                        // cannot be read: skipped
  s.file("c/12-19.log", line(1, "-", "crlf\r") + "2\t0\t0\t-\tunended\r");  // the last line has no LF

  EXPECT_EQ(contents(s.logger->query(prefix_query("", 3))),
            (std::vector<std::string>{"b-from-yesterday", "a9", "a8"}));
  // Limit 3: source a keeps its last three lines in file order, the oldest of which has epoch 100.
  auto q = prefix_query("", 3);
  q.epoch_to = 208;
  EXPECT_EQ(contents(s.logger->query(q)), (std::vector<std::string>{"a8", "a7", "a-tagged"}));
  q = prefix_query("", 0);
  q.tags = {"job:7"};
  EXPECT_EQ(contents(s.logger->query(q)),
            (std::vector<std::string>{"a-tagged", "b-tagged"}));  // equal epochs: a first
  q.tags = {"job:7", "x"};
  EXPECT_EQ(contents(s.logger->query(q)), (std::vector<std::string>{"a-tagged"}));
  q = prefix_query("b");
  q.epoch_from = 99;
  q.epoch_to = 100;
  EXPECT_EQ(contents(s.logger->query(q)), (std::vector<std::string>{"b-tagged", "b-old"}));
  EXPECT_EQ(contents(s.logger->query(prefix_query("c"))), (std::vector<std::string>{"unended\r", "crlf"}));
}

TEST(LogQueries, NoLimitHoldsMoreThan2000Entries) {
  Store s;
  std::string lines;
  for (int i = 0; i < 2001; ++i) lines += line(100, "-", std::to_string(i));
  s.file("a/12-19.log", lines);
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{2001}, std::uint64_t{4000000010}}) {
    const auto found = contents(s.logger->query(prefix_query("a", limit)));
    ASSERT_EQ(found.size(), 2000u) << limit;
    EXPECT_EQ(found.front(), "1") << limit;  // the newest 2000, in file order on equal epochs
  }
}

TEST(LogQueries, DayFilesAreReadOldestFirstByTheirTrueDate) {
  Store s;
  s.file("a/01-02.log", line(20, "-", "new1") + line(21, "-", "new2"), 2026, 1, 2);
  s.file("a/12-30.log", line(30, "-", "old1") + line(31, "-", "old2"), 2026, 1, 2);  // last year's
  // In name order the December lines would come last and fill the tail.
  EXPECT_EQ(contents(s.logger->query(prefix_query("a", 2))), (std::vector<std::string>{"new2", "new1"}));
}

TEST(LogQueries, ErrorAndLevelConditionsComeBeforeTheLimit) {
  Store s;
  s.file("a/12-19.log",
         "5\t0\t0\terror:1\tfailed\n5\t0\t254\t-\tnoisy\n" + line(6, "-", "ok") + line(7, "-", "ok"));
  auto q = prefix_query("a", 1);
  q.error_only = true;
  EXPECT_EQ(contents(s.logger->query(q)), (std::vector<std::string>{"failed"}));
  q = prefix_query("a", 0);
  q.loglevel_max = 3;
  EXPECT_EQ(contents(s.logger->query(q)), (std::vector<std::string>{"ok", "ok", "failed"}));
}

TEST(LogQueries, AQuerySeesEveryAcceptedLineAtOnceInNewSourcesToo) {
  Store s;
  EXPECT_TRUE(s.logger->flush_then_query({})->empty());  // the empty root is now cached
  s.log("core.build.7", "done", {"job:7"});
  s.log("core.build.8", "other", {"job:8"});
  // No flush is due for an hour and the cache is fresh: the acknowledged flush shows them.
  auto q = prefix_query("core.build.7");
  EXPECT_EQ(contents(s.logger->flush_then_query(q)), (std::vector<std::string>{"done"}));
  EXPECT_EQ(*s.logger->list_sources(""), (SourceList{"core.build.7", "core.build.8"}));
  // Removed by another program, a source is gone at once although the walk is not due.
  fs::remove_all(s.root.path / "core/build/8");
  EXPECT_EQ(*s.logger->list_sources(""), (SourceList{"core.build.7"}));
}

TEST(LogQueries, OtherProgramsSourcesShowWhenTheCacheExpires) {
  Store s;
  EXPECT_TRUE(s.logger->list_sources("")->empty());
  s.file("ext/12-19.log", line(1, "-", "x"));
  EXPECT_TRUE(s.logger->list_sources("")->empty());
  s.clock.steady_ms += 4999;
  EXPECT_TRUE(s.logger->list_sources("")->empty());
  s.clock.steady_ms += 1;
  EXPECT_EQ(*s.logger->list_sources(""), (SourceList{"ext"}));
}

TEST(LogQueries, JobTagQueriesFindEveryJobLineBeforeAndAfterARestart) {
  Store s;
  s.file("core/old/12-19.log", line(10, "job:5,stream:stdout", "before restart"));
  s.file("misc/12-19.log", line(11, "job:55", "not five") + line(12, "job:5", "elsewhere"));
  auto q = prefix_query("");
  q.tags = {"job:5"};
  EXPECT_EQ(contents(s.logger->flush_then_query(q)),
            (std::vector<std::string>{"elsewhere", "before restart"}));
  // Written after the index was filled, in a new source and an old one.
  s.log("core.run.5", "new source", {"job:5"}, 20);
  s.log("misc", "same source", {"job:5"}, 21);
  s.log("other.place", "no job", {}, 22);
  EXPECT_EQ(contents(s.logger->flush_then_query(q)),
            (std::vector<std::string>{"same source", "new source", "elsewhere", "before restart"}));
  q.prefix = "core";
  EXPECT_EQ(contents(s.logger->flush_then_query(q)),
            (std::vector<std::string>{"new source", "before restart"}));
  // The first line of a job in a source already read.
  s.log("misc", "nine", {"job:9"}, 23);
  auto nine = prefix_query("");
  nine.tags = {"job:9"};
  EXPECT_EQ(contents(s.logger->flush_then_query(nine)), (std::vector<std::string>{"nine"}));

  // A restart: a new store over the same folder finds them all again.
  s.logger.reset();
  s.logger = *Logger::start(config_for(s.root, s.clock));
  q.prefix.clear();
  EXPECT_EQ(s.logger->flush_then_query(q)->size(), 4u);
  EXPECT_EQ(s.logger->flush_then_query(nine)->size(), 1u);
  // A deletion takes them out, and later lines of the job come back.
  EXPECT_EQ(s.logger->flush_then_delete("", 4294967295u)->files_removed, 4u);
  EXPECT_TRUE(s.logger->flush_then_query(q)->empty());
  s.log("core.run.5", "after deletion", {"job:5"}, 30);
  EXPECT_EQ(contents(s.logger->flush_then_query(q)), (std::vector<std::string>{"after deletion"}));
}

// The index holds no entry for a job's own source and lets the writer's sources go past a bound,
// so that its memory does not follow the jobs that ever wrote; what it answers stays whole.
TEST(SourceIndexMemory, NamedSourcesNeedNoEntryAndTheWritersSourcesAreBounded) {
  SourceIndex index;
  const auto first = index.generation();
  for (std::uint32_t job = 1; job <= 5000; ++job) {
    const auto source = "core.run." + std::to_string(job);
    index.opened(source);
    index.note_job(source, job);
  }
  EXPECT_FALSE(index.known("", first)) << "a walk from before the sources were let go is stale";
  EXPECT_LE(index.known("", index.generation())->size(), 4096u);
  // The job's own source, from the writer's or from a listing; another job's digits are not it.
  EXPECT_EQ(index.sources_of_job(5000, "", {}), SourceList{"core.run.5000"});
  EXPECT_EQ(index.sources_of_job(3, "core", {"core.run.3", "core.run.30", "core.run.03", "x.3"}),
            SourceList{"core.run.3"});
  // A line of a job in a source named otherwise is noted, and forgotten with the source.
  index.note_job("core.run.8", 7);
  index.note_job("misc", 7);
  EXPECT_EQ(index.sources_of_job(7, "", {}), (SourceList{"core.run.8", "misc"}));
  const TempRoot empty;
  index.forget_if_empty("misc", empty.str());
  EXPECT_EQ(index.sources_of_job(7, "", {}), SourceList{"core.run.8"});
}

// More new sources than the index keeps, written while a walk of the root is cached: listings
// and job queries still find every one.
TEST(SourceIndexMemory, SourcesLetGoAreFoundByTheNextWalk) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.max_known_sources = 16;
  auto logger = *Logger::start(config);
  EXPECT_TRUE(logger->list_sources("")->empty());  // the empty root is now cached
  constexpr int kSources = 40;
  for (int job = 1; job <= kSources; ++job) {
    const auto n = std::to_string(job);
    logger->log({"core.run." + n, {"job:" + n}, "line " + n, 0, 50, 10});
  }
  ASSERT_TRUE(logger->await_writer());
  EXPECT_EQ(logger->list_sources("")->size(), static_cast<std::size_t>(kSources));
  for (int job : {1, 20, kSources}) {
    auto q = prefix_query("");
    q.tags = {"job:" + std::to_string(job)};
    EXPECT_EQ(contents(logger->flush_then_query(q)), std::vector<std::string>{"line " + std::to_string(job)});
  }
}

TEST(LogDeletion, ByTrueDateUpToTheCutoffDay) {
  Store s;
  // Early January: the cutoff of a week ago lies in the previous year.
  s.file("a/12-27.log", line(1, "-", "1") + line(2, "-", "2") + "\n", 2025, 12, 27);
  s.file("a/12-28.log", line(1, "-", "1"), 2025, 12, 28);
  s.file("a/12-29.log", line(1, "-", "1"), 2025, 12, 29);
  s.file("a/01-03.log", line(1, "-", "1"), 2026, 1, 3);
  s.file("a/12-28.log.1", line(1, "-", "rotated"), 2025, 12, 28);
  s.file("b/12-01.log", line(1, "-", "1"), 2025, 12, 1);
  const auto cutoff = static_cast<std::uint32_t>(days_from_civil(2025, 12, 28) * 86400 + 3600);
  auto report = *s.logger->flush_then_delete("a", cutoff);
  EXPECT_EQ(report.files_removed, 2u);
  EXPECT_EQ(report.lines_removed, 3u);
  EXPECT_FALSE(fs::exists(s.root.path / "a/12-27.log"));
  EXPECT_FALSE(fs::exists(s.root.path / "a/12-28.log"));
  for (auto kept : {"a/12-29.log", "a/01-03.log", "a/12-28.log.1", "b/12-01.log"}) {
    EXPECT_TRUE(fs::exists(s.root.path / kept)) << kept;
  }
  s.file("a/99-99.log", line(1, "-", "1"));
  EXPECT_EQ(s.logger->flush_then_delete("", 4294967295u)->files_removed, 4u);
  EXPECT_EQ(*s.logger->list_sources(""), SourceList{});
  EXPECT_TRUE(fs::exists(s.root.path / "a/12-28.log.1"));
}

TEST(LogDeletion, LaterLinesOfTheDayReachANewFile) {
  Store s;
  s.log("svc", "before");
  EXPECT_EQ(s.logger->flush_then_delete("svc", 4294967295u)->lines_removed, 1u);
  s.log("svc", "after");
  EXPECT_EQ(contents(s.logger->flush_then_query(prefix_query("svc"))), (std::vector<std::string>{"after"}));
  EXPECT_EQ(read_file(s.root.path / "svc/12-19.log"), "50\t0\t10\t-\tafter\n");
}

}  // namespace
}  // namespace zelk::logs
