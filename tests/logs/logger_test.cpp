#include "logs/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/env.hpp"
#include "fixture.hpp"
#include "support/descriptors.hpp"
#include "support/log_capture.hpp"

namespace zelk::logs {
namespace {

using namespace testing;
namespace fs = std::filesystem;

LogEntry entry(std::string src, std::string content, std::uint8_t level = 10, std::uint32_t epoch = 7) {
  return {std::move(src), {}, std::move(content), 0, epoch, level};
}

TEST(Logger, WritesLinesToDayFilesAndDrainsAtShutdown) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.rate_per_sec.reset();
  auto logger = *Logger::start(config);
  logger->log({"core.build.17", {"job:17"}, "first\nline", 0, 1700000000, 10});
  logger->log({"core", {}, "stamped", 0, 0, 0});
  clock.wall_s += 86400;
  for (int i = 0; i < 5000; ++i) logger->log(entry("core", "n" + std::to_string(i)));
  logger.reset();  // the last holder lets go: the queue is drained before the writer ends

  // The date of acceptance names the file, not the entry's epoch.
  EXPECT_EQ(read_file(root.path / "core/build/17/12-19.log"), "1700000000\t0\t10\tjob:17\tfirst[BR]line\n");
  EXPECT_EQ(read_file(root.path / "core/12-19.log"), "1766102400\t0\t0\t-\tstamped\n");
  auto later = read_file(root.path / "core/12-20.log");
  EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 5000);
  EXPECT_TRUE(later.ends_with("\tn4999\n"));
}

TEST(Logger, Refusals) {
  TempRoot root;
  FakeClock clock;
  auto logger = *Logger::start(config_for(root, clock));
  logger->log(entry("a", std::string(kMaxContentBytes, '\n')));  // escaping makes it longer: still accepted
  logger->log(entry("a", std::string(kMaxContentBytes + 1, 'x')));
  logger->log(entry("a..b", "x"));
  logger->log(entry("a.b.c.d", "x"));
  for (int i = 0; i < 300; ++i) logger->log(entry("busy", "x"));
  const auto& counters = logger->counters();
  EXPECT_EQ(counters.too_large, 1u);
  EXPECT_EQ(counters.dropped, 2u);
  EXPECT_EQ(counters.rate_limited, 100u);
  clock.wall_s += 1;
  for (int i = 0; i < 150; ++i) logger->log(entry("busy", "x"));
  EXPECT_EQ(counters.rate_limited, 150u);
  logger->shutdown();
  logger->shutdown();
  logger->log(entry("a", "late"));
  logger->flush();
  EXPECT_EQ(counters.dropped, 3u);
  auto busy = read_file(root.path / "busy/12-19.log");
  // 200, the entry that says 100 were dropped, then the 100 of the next second.
  EXPECT_EQ(std::count(busy.begin(), busy.end(), '\n'), 301);
  EXPECT_EQ(read_file(root.path / "a/12-19.log").size(),
            std::string("7\t0\t10\t-\t\n").size() + 4 * kMaxContentBytes);
}

// A FIFO in place of a day file holds the writer in open() until someone reads it: a stuck disk.
struct StuckWriter {
  fs::path fifo;
  explicit StuckWriter(const TempRoot& root) : fifo(root.path / "stuck/12-19.log") {
    fs::create_directories(fifo.parent_path());
    ::mkfifo(fifo.c_str(), 0600);
  }
  void release() {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(eventually([&] {
      char buffer[256];
      return ::read(fd, buffer, sizeof buffer) > 0;
    }));
    ::close(fd);
  }
};

TEST(Logger, FullQueueCountsByLevelAndReadersDoNotHang) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.channel_capacity = 2;
  config.flush_ack_timeout_ms = 50;
  auto logger = *Logger::start(config);
  StuckWriter stuck(root);
  logger->log(entry("stuck", "blocks the writer"));
  ASSERT_TRUE(eventually([&] {
    logger->log(entry("other", "fill", 0));
    return logger->counters().dropped_full_level0 > 0;
  }));
  logger->log(entry("other", "x", 10));
  logger->log(entry("other", "x", 30));
  EXPECT_EQ(logger->counters().dropped_full_level10, 1u);
  EXPECT_EQ(logger->counters().dropped, 1u);

  // Each wait gives up after its 50 ms; the bound only tells giving up from hanging, on any load.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger->await_writer());
  EXPECT_TRUE(logger->flush_then_query({}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  stuck.release();
  EXPECT_TRUE(logger->await_writer());
}

TEST(Logger, WriteFailuresAreReportedOncePerFileAndCounted) {
  TempRoot root;
  FakeClock clock;
  auto logger = *Logger::start(config_for(root, clock));
  write_file(root.path / "blocked", "a file where a folder should be");
  const zelk::testing::LogCapture log;
  for (int n = 0; n < 3; ++n) logger->log(entry("blocked.x", "lost"));
  logger->log(entry("fine", "kept"));
  ASSERT_TRUE(logger->await_writer());
  std::filesystem::remove(root.path / "blocked");
  logger->log(entry("blocked.x", "back"));
  ASSERT_TRUE(logger->await_writer());
  const auto path = (root.path / "blocked/x/12-19.log").string();
  EXPECT_EQ(log.text(), "zelk-logger: write failed error=Not a directory (os error 20) path=" + path +
                            " lines_lost=1\nzelk-logger: write works again path=" + path + " lines_lost=3\n");
  EXPECT_EQ(logger->counters().write_failed.load(), 3u);
  EXPECT_EQ(read_file(root.path / "fine/12-19.log"), "7\t0\t10\t-\tkept\n");
  EXPECT_EQ(read_file(path), "7\t0\t10\t-\tback\n");
}

// The contents of a day file's lines, in the order written.
std::vector<std::string> contents(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind('\t') + 1));
  return out;
}

// A write that the file system cuts short (here by the file size limit, as a full disk does) leaves
// no part of a line behind: the line after it starts a line of its own.
TEST(Logger, AWriteCutShortLeavesNoBrokenLine) {
  TempRoot root;
  FakeClock clock;
  auto logger = *Logger::start(config_for(root, clock));
  const zelk::testing::LogCapture log;
  const auto file = root.path / "cut/12-19.log";
  logger->log(entry("cut", "before"));
  ASSERT_TRUE(logger->await_writer());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit cut = old;
  cut.rlim_cur = static_cast<rlim_t>(fs::file_size(file) + 20);  // room for part of the next line
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  logger->log(entry("cut", std::string(100, 'x')));
  ASSERT_TRUE(logger->await_writer());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, previous);
  logger->log(entry("cut", "after"));
  ASSERT_TRUE(logger->await_writer());
  EXPECT_EQ(read_file(file), "7\t0\t10\t-\tbefore\n7\t0\t10\t-\tafter\n");
  EXPECT_EQ(logger->counters().write_failed.load(), 1u);
}

// What a limit drops from a source is said in that source: before its next accepted line, at most
// once a second, and at the end of its output whatever the time; each report with the tags and
// level of the source's lines and a WARN event with the counts in the daemon's log.
TEST(Logger, DroppedLinesLeaveOneEntryWhereTheyWereDropped) {
  TempRoot root;
  FakeClock clock;
  auto logger = *Logger::start(config_for(root, clock));
  const zelk::testing::LogCapture log;
  const auto line = [](std::string content) {
    return LogEntry{"core.flood.7", {"job:7", "stream:stdout"}, std::move(content), 0, 7, 0};
  };
  for (int i = 0; i < 250; ++i) logger->log(line("n" + std::to_string(i)));
  clock.wall_s += 1;
  logger->log(line("next second"));
  logger->log(line(std::string(3000, 'x')));
  clock.wall_s += 1;
  logger->log(line("kept"));
  logger->log(line(std::string(kMaxContentBytes + 1, 'y')));
  logger->log(line(std::string(4000, 'z')));
  logger->log(line("kept too"));  // a report was made this second: the tally waits
  logger->settle(line(""));       // the output has ended
  logger->settle(line(""));       // nothing left to say
  ASSERT_TRUE(logger->await_writer());

  const auto file = root.path / "core/flood/7/12-19.log";
  auto got = contents(file);
  ASSERT_EQ(got.size(), 200u + 6u);
  EXPECT_EQ(got[199], "n199");
  const std::vector<std::string> tail(got.begin() + 200, got.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "zelk_proc_server: dropped 50 lines: more than 100 lines a second after a burst of 200",
                      "next second",
                      "zelk_proc_server: dropped 1 line of 3000 bytes: longer than 2048 bytes",
                      "kept",
                      "kept too",
                      "zelk_proc_server: dropped 2 lines, the longest of 4000 bytes: longer than 2048 bytes",
                  }));
  const auto text = read_file(file);
  EXPECT_NE(text.find("\t0\tjob:7,stream:stdout\tzelk_proc_server: dropped 50 lines"), std::string::npos)
      << text;
  EXPECT_EQ(log.count("log lines dropped", "source=core.flood.7", "rate_limited=50"), 1);
  EXPECT_EQ(log.count("log lines dropped", "too_large=2"), 1);
  EXPECT_EQ(logger->counters().too_large, 3u);
  EXPECT_EQ(logger->counters().rate_limited, 50u);
}

TEST(Logger, RotationKeepsTheConfiguredCopies) {
  for (std::uint64_t keep : {2, 1, 0}) {
    TempRoot root;
    FakeClock clock;
    auto config = config_for(root, clock);
    config.max_file_bytes = 40;
    config.max_rotated_files = keep;
    const auto day = root.path / "r/12-19.log";
    write_file(day, std::string(30, 'x') + "\n");  // an existing file's length counts
    auto logger = *Logger::start(config);
    for (int i = 0; i < 4; ++i) logger->log(entry("r", "line" + std::to_string(i)));  // 15 bytes each
    logger.reset();
    const auto copy = [&](int n) { return read_file(day.string() + "." + std::to_string(n)); };
    if (keep == 2) {
      EXPECT_EQ(copy(2), std::string(30, 'x') + "\n7\t0\t10\t-\tline0\n");
      EXPECT_EQ(copy(1), "7\t0\t10\t-\tline1\n7\t0\t10\t-\tline2\n7\t0\t10\t-\tline3\n");
      EXPECT_FALSE(fs::exists(day));
      EXPECT_FALSE(fs::exists(day.string() + ".3"));
    } else if (keep == 1) {
      EXPECT_EQ(copy(1), "7\t0\t10\t-\tline1\n7\t0\t10\t-\tline2\n7\t0\t10\t-\tline3\n");
      EXPECT_FALSE(fs::exists(day.string() + ".2"));
    } else {
      EXPECT_EQ(fs::file_size(day), 31u + 4 * 15);
      EXPECT_FALSE(fs::exists(day.string() + ".1"));
    }
  }
}

TEST(Logger, EvictionWritesOutTheLeastRecentlyWrittenFile) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.max_open_files = 0;  // counts as 1
  auto logger = *Logger::start(config);
  logger->log(entry("a", "1"));
  logger->log(entry("b", "2"));
  EXPECT_TRUE(eventually([&] { return read_file(root.path / "a/12-19.log") == "7\t0\t10\t-\t1\n"; }));
  EXPECT_EQ(read_file(root.path / "b/12-19.log"), "");  // still buffered: no flush is due for an hour
  logger->log(entry("a", "3"));
  EXPECT_TRUE(eventually([&] { return read_file(root.path / "b/12-19.log") == "7\t0\t10\t-\t2\n"; }));
  logger.reset();
  EXPECT_EQ(read_file(root.path / "a/12-19.log"), "7\t0\t10\t-\t1\n7\t0\t10\t-\t3\n");
}

// A file whose descriptor lies in the daemon's margin is written at once and closed, so that the
// writer never keeps what the daemon's own calls need; below the margin it stays open.
TEST(Logger, NoFileIsKeptOpenInTheMargin) {
  TempRoot root;
  FakeClock clock;
  auto logger = *Logger::start(config_for(root, clock));
  const auto opened_by = [&](const std::string& source) {
    const std::size_t before = zelk::testing::open_descriptors();
    logger->log(entry(source, "line"));
    EXPECT_TRUE(logger->await_writer());
    EXPECT_EQ(read_file(root.path / source / "12-19.log"), "7\t0\t10\t-\tline\n");
    return zelk::testing::open_descriptors() - before;
  };
  {
    const zelk::testing::FilledToTheMargin full;
    EXPECT_EQ(opened_by("margin"), 0u);
  }
  EXPECT_EQ(opened_by("below"), 1u);
}

TEST(Logger, BufferedLinesReachTheDiskWhileTheQueueIsBusy) {
  TempRoot root;
  FakeClock clock;
  auto config = config_for(root, clock);
  config.flush_interval_ms = 20;
  config.rate_per_sec.reset();
  auto logger = *Logger::start(config);
  logger->log(entry("quiet", "once"));
  // A chatty source keeps the queue busy far more often than every 20 ms.
  const auto quiet = root.path / "quiet/12-19.log";
  EXPECT_TRUE(eventually([&] {
    logger->log(entry("chatty", "again"));
    return fs::exists(quiet) && fs::file_size(quiet) > 0;
  }));
}

TEST(Logger, DefaultLogDir) {
  const auto home = env::get("HOME");
  env::set("HOME", "/home/u");
  EXPECT_EQ(default_log_dir(), "/home/u/zelk/var/logs");
  env::set("HOME", "");
  EXPECT_TRUE(default_log_dir().ends_with("/zelk/var/logs"));
  EXPECT_NE(default_log_dir(), "/zelk/var/logs");
  if (home) env::set("HOME", *home);
  LoggerError error = LoggerError::os(2);
  EXPECT_EQ(error.text(), "logger I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelk::logs
