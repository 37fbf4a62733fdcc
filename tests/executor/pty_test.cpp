// Terminal jobs: the filter and history on their own, then a real shell on a real terminal run by
// the executor on a loop of its own, driven through its published session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "executor/pty_job.hpp"
#include "executor/pty_session.hpp"
#include "support.hpp"

namespace zelk::executor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kEsc = "\x1b";

TEST(CursorReportFilter, DropsWholeReportsAndPassesEverythingElse) {
  struct Case {
    std::vector<std::string> chunks;
    std::string out;
  };
  const Case cases[] = {
      {{"a" + kEsc + "[12;40Rb"}, "ab"},
      {{"x" + kEsc + "[12;4", "0Ry"}, "xy"},  // spread over two reads
      {{kEsc + "[5R"}, kEsc + "[5R"},
      {{kEsc + "[;5R"}, kEsc + "[;5R"},
      {{kEsc + "[5;R"}, kEsc + "[5;R"},
      {{kEsc + "[1;2;3R"}, kEsc + "[1;2;3R"},
      {{kEsc + kEsc + "[1;1R"}, kEsc + kEsc + "[1;1R"},  // the second ESC opens nothing
      {{kEsc + "[2J"}, kEsc + "[2J"},
      {{kEsc + "[65535;65535R"}, ""},  // the longest report there is
  };
  for (const auto& c : cases) {
    CursorReportFilter filter;
    std::string out;
    for (const auto& chunk : c.chunks) out += filter.strip(chunk);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.chunks);
  }
}

TEST(CursorReportFilter, AnEndlessRunOfDigitsIsPassedOn) {
  CursorReportFilter filter;
  const std::string digits(5000, '7');
  const std::string out = filter.strip(kEsc + "[" + digits);
  // Only what a report could still be is held back.
  EXPECT_GE(out.size(), digits.size() + 2 - CursorReportFilter::kMaxPending);
  EXPECT_EQ(out.substr(0, 2), kEsc + "[");
  EXPECT_EQ(out + filter.strip("R"), kEsc + "[" + digits + "R");
}

TEST(OutputRing, KeepsTheLastBytesOldestFirst) {
  OutputRing ring(8);
  EXPECT_EQ(ring.snapshot(), "");
  ring.push("abc");
  EXPECT_EQ(ring.snapshot(), "abc");
  ring.push("defgh");
  EXPECT_EQ(ring.snapshot(), "abcdefgh");
  ring.push("ij");
  EXPECT_EQ(ring.snapshot(), "cdefghij");
  EXPECT_EQ(ring.snapshot(), "cdefghij");  // a snapshot changes nothing
  ring.push("0123456789");
  EXPECT_EQ(ring.snapshot(), "23456789");

  OutputRing big(PtySession::kHistoryBytes);
  std::string all;
  for (int i = 0; i < 70000; i += 700) {
    std::string part(700, static_cast<char>('a' + (i / 700) % 26));
    big.push(part);
    all += part;
  }
  EXPECT_EQ(big.snapshot(), all.substr(all.size() - PtySession::kHistoryBytes));
}

class PtyJob : public testing::ExecutorTest {
 protected:
  static Job bash_job(std::string script) {
    Job job = sh_job(std::move(script));
    job.spec.interpreter = Interpreter::Bash;
    job.spec.tty = true;
    return job;
  }

  // Runs the executor on a loop thread; the job's session, once published.
  std::shared_ptr<PtySession> start(std::uint32_t id) {
    boost::asio::co_spawn(io_, execute_job(ctx_, id), [this](std::exception_ptr) { finished_ = true; });
    loop_ = std::thread([this] { io_.run(); });
    std::shared_ptr<PtySession> session;
    until([&] { return (session = ctx_->pty_sessions->find(id)) != nullptr; });
    return session;
  }

  void join() {
    if (loop_.joinable()) loop_.join();
  }
  void TearDown() override {
    join();
    ExecutorTest::TearDown();
  }

  static bool until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static void type(const PtySession& session, std::string_view bytes) {
    os::Fd in = session.input_writer();
    ASSERT_TRUE(in);
    ASSERT_EQ(::write(in.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::atomic<bool> finished_{false};
  std::thread loop_;
};

TEST_F(PtyJob, InputResizeAndCtrlCReachTheShellOnItsTerminal) {
  const auto id =
      insert(bash_job("read -r a; echo \"got:$a\"; stty size; trap 'echo trapped' INT; echo ready; sleep 30; "
                      "echo \"status=$?\""));
  auto session = start(id);
  ASSERT_TRUE(session);
  EXPECT_EQ(row(id).phase, JobStatus::Running);
  EXPECT_EQ(row(id).pid.has_value(), true);

  ASSERT_TRUE(session->resize(os::PtySize{40, 120, 0, 0}));
  type(*session, "hello\n");
  ASSERT_TRUE(until([&] { return session->history().find("ready") != std::string::npos; }))
      << session->history();
  EXPECT_THAT(session->history(), HasSubstr("got:hello"));
  EXPECT_THAT(session->history(), HasSubstr("40 120"));
  // Ctrl-C goes to the foreground process group: the sleep dies of it, the shell runs its trap.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(until([&] {
    type(*session, "\x03");
    return session->history().find("status=") != std::string::npos;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
  join();
  EXPECT_THAT(session->history(), HasSubstr("trapped"));
  EXPECT_THAT(session->history(), HasSubstr("status=130"));
  EXPECT_EQ(ctx_->pty_sessions->find(id), nullptr);
  const Job done = row(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.pid, std::nullopt);
  EXPECT_THAT(lines(id), ::testing::Contains("got:hello"));
}

TEST_F(PtyJob, RunsInTheHomeFolderOrFailsOnAFolderThatIsNotThere) {
  const auto work = std::filesystem::path(home_.path) / "work";
  std::filesystem::create_directories(work);
  struct Case {
    std::optional<std::string> dir;
    std::string folder;  // printed by pwd; empty: the job fails
  };
  const Case cases[] = {
      {std::nullopt, home_.path}, {work.string(), work.string()}, {home_.path + "/missing", ""}};
  for (const auto& c : cases) {
    auto job = bash_job("pwd; echo \"term=$TERM\"");
    job.spec.dir = c.dir;
    const auto id = insert(job);
    const auto done = run(id);
    if (c.folder.empty()) {
      EXPECT_EQ(done.phase, JobStatus::Failed);
      EXPECT_EQ(done.error, "PTY spawn error: No such file or directory (os error 2)");
      EXPECT_THAT(lines(id), ElementsAre(done.error));
      continue;
    }
    EXPECT_EQ(done.phase, JobStatus::Succeeded) << done.error;
    EXPECT_THAT(lines(id), ElementsAre(c.folder, "term=xterm-256color"));
  }
}

TEST_F(PtyJob, ExitRulesWithoutRetry) {
  auto killed = bash_job("kill -9 $$");
  killed.spec.retry_policy.emplace();
  killed.spec.retry_policy->max_attempts = 3;
  auto done = run(insert(killed));
  EXPECT_EQ(done.phase, JobStatus::Failed);
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_EQ(done.error, "exited with code 1");
  EXPECT_EQ(done.attempt, 0u);

  auto service = bash_job("true");
  service.is_process = true;
  done = run(insert(service));
  EXPECT_EQ(done.phase, JobStatus::Failed);
  EXPECT_EQ(done.error, "process exited unexpectedly (exit 0)");
}

TEST_F(PtyJob, LinesOfTheLogKeepSplitCharactersWhole) {
  // Each printf reaches the terminal on its own read; the euro sign is cut after its first byte.
  // The terminal turns each "\n" into CR LF.
  const auto id = insert(
      bash_job("printf 'a\\nb\\n\\n'; sleep 0.3; printf 'cut \\342'; sleep 0.3; printf '\\202\\254 ok\\n'; "
               "sleep 0.3; printf '50%%\\r'"));
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_THAT(lines(id), ElementsAre("a", "b", "cut ", "\u20ac ok", "50%[BR]"));  // the store's form of a CR
  for (const auto& record : job_log(id)) {
    EXPECT_FALSE(record.error);
    EXPECT_THAT(record.tags, ::testing::Contains("stream:stdout"));
  }
}

}  // namespace
}  // namespace zelk::executor
