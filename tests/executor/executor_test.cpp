/*
 * Real child processes are run through the executor against a database in a temporary home, and
 * the job row and captured log they leave behind are checked. A test builds a job with sh_job,
 * adjusts its spec, stores it with insert and passes the id to run, which returns the row as it
 * stands afterwards; lines and job_log read the output by the same id. To act in the middle of a
 * run, a test holds the job at its kill rules and gives run a callback that changes the database
 * meanwhile. Each run makes one attempt, so retries are tested by calling run again.
 */
#include "executor/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "logs/config.hpp"
#include "os/signals.hpp"
#include "support.hpp"

namespace zelk::executor {
namespace {

using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

class Executor : public testing::ExecutorTest {};

// Kill rules that match nothing; they only give the job a stop on the pool.
void hold_at_kill_rules(Job& job) {
  job.spec.kill_other.emplace();
  // The test's own process id is part of the name, so the filter does not match a process by
  // accident.
  job.spec.kill_other->process_filters = {"zelk-exec-test-no-such-process-" + std::to_string(::getpid())};
}

// Tries each PATH folder in turn. With "/a:/b", "/a/node" is tested first, three characters are
// dropped, then "/b/node" is tested; that last entry has no colon, so substr takes the whole rest
// and the loop breaks.
bool on_path(const char* program) {
  const auto path = env::get("PATH").value_or("");
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    if (::access((std::string(dirs.substr(0, colon)) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

TEST_F(Executor, ASuccessfulJobRecordsItsRunAndItsTaggedOutput) {
  const auto folder = std::filesystem::path(home_.path) / "work";
  std::filesystem::create_directories(folder);
  auto job = sh_job("pwd; echo err >&2");
  job.spec.dir = folder.string();
  // Taken before the insert, so it is a lower bound for started_at.
  const auto before = now_ms();
  const auto id = insert(job);
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_EQ(done.pid, std::nullopt);
  EXPECT_GE(done.started_at, before);
  EXPECT_GE(done.finished_at, done.started_at);
  EXPECT_EQ(done.error, "");

  const auto log = job_log(id);
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.context_name, "core");
    EXPECT_EQ(r.src, "build");
    EXPECT_EQ(r.job_id, id);
    // Records are told apart by content rather than position, because stdout and stderr are
    // separate streams and their order in the log is not what this test fixes.
    const bool err = r.content == "err";
    EXPECT_EQ(r.error, err);
    EXPECT_THAT(r.tags, ::testing::Contains(err ? "stream:stderr" : "stream:stdout"));
    EXPECT_THAT(r.tags, ::testing::Not(::testing::Contains(::testing::StartsWith("attempt:"))));
    if (!err) {
      EXPECT_EQ(r.content, folder.string());
    }
  }
}

// A shell killed by a signal has no exit code of its own, so -1 is recorded. For a job marked as a
// process even exit 0 is a failure, since it was meant to keep running.
TEST_F(Executor, ExitsMapToPhases) {
  struct Case {
    const char* script;
    bool is_process;
    JobStatus phase;
    std::int32_t code;
    const char* error;
  };
  const Case cases[] = {
      {"exit 3", false, JobStatus::Failed, 3, "exited with code 3"},
      {"kill -9 $$", false, JobStatus::Failed, -1, "exited with code -1"},
      {"exit 0", true, JobStatus::Failed, 0, "process exited unexpectedly (exit 0)"},
  };
  for (const auto& c : cases) {
    auto job = sh_job(c.script);
    job.is_process = c.is_process;
    job.spec.retry_policy.emplace();
    // The process case has five attempts to spare and must still end as Failed, not Retrying; the
    // others have none, so their first failure is final.
    job.spec.retry_policy->max_attempts = c.is_process ? 5 : 0;
    const auto done = run(insert(job));
    EXPECT_EQ(done.phase, c.phase) << c.script;
    EXPECT_EQ(done.exit_code, c.code) << c.script;
    EXPECT_EQ(done.error, c.error) << c.script;
    EXPECT_EQ(done.pid, std::nullopt);
  }
}

// max_attempts counts retries, not runs: with 2, the runs at attempts 0 and 1 end as Retrying and
// the run at attempt 2 fails for good, which makes three log lines. The error text stays empty
// until that last failure.
TEST_F(Executor, RetriesWhileAttemptsRemainThenFails) {
  auto job = sh_job("echo try; exit 1");
  job.spec.retry_policy.emplace();
  job.spec.retry_policy->max_attempts = 2;
  const auto id = insert(job);
  EXPECT_EQ(run(id).phase, JobStatus::Retrying);
  const auto second = run(id);
  EXPECT_EQ(second.phase, JobStatus::Retrying);
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(second.error, "");
  const auto last = run(id);
  EXPECT_EQ(last.phase, JobStatus::Failed);
  EXPECT_EQ(last.attempt, 2u);
  EXPECT_EQ(last.exit_code, 1);
  EXPECT_EQ(last.error, "exited with code 1");
  const auto log = job_log(id);
  ASSERT_EQ(log.size(), 3u);
  // Attempts 0 and 1 carry no such tag, so just the third run's line has it.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const auto& r) { return std::count(r.tags.begin(), r.tags.end(), "attempt:2") == 1; }),
      1);

  // While the database drains, no retry.
  auto drained = sh_job("exit 1");
  drained.spec.retry_policy = job.spec.retry_policy;
  const auto drained_id = insert(drained);
  db_->begin_drain();
  EXPECT_EQ(run(drained_id).phase, JobStatus::Failed);
}

// A carriage return before the newline is dropped and does not count towards the limit, so a line
// of exactly kMaxContentBytes survives. The line of 100000 bytes is replaced by a notice in its
// place, the lone byte \377 becomes the three bytes of U+FFFD, and the final "b" is kept although
// no newline ends it.
TEST_F(Executor, OutputIsSplitIntoLines) {
  const std::string longest(logs::kMaxContentBytes, 'y');
  const auto id =
      insert(sh_job("printf 'a\\r\\n\\nc\\n'; printf '" + longest +
                    "\\r\\n'; head -c 100000 /dev/zero | tr '\\0' x; printf '\\nnext\\n\\377ok\\nb'"));
  // The counter is compared with its earlier value, so lines counted before this run do not
  // matter.
  const auto before = db_->logger->counters().too_large.load();
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(id), (Lines{"a", "", "c", longest,
                              "zelk_proc_server: dropped 1 line of 100000 bytes: longer than 2048 bytes",
                              "next", "\xef\xbf\xbdok", "b"}));
  EXPECT_EQ(db_->logger->counters().too_large.load(), before + 1);
}

// The background subshell inherits stdout and holds it open for a second after the shell itself
// has exited. The job may finish only when the stream closes, or "late" would be lost; the bound
// of 900 ms leaves some slack below that second.
TEST_F(Executor, TheExitCountsOnceABackgroundChildClosesTheOutput) {
  const auto id = insert(sh_job("(sleep 1; echo late) & echo early"));
  const auto done = run(id);
  EXPECT_EQ(done.phase, JobStatus::Succeeded);
  EXPECT_GE(done.finished_at - done.started_at, 900u);
  EXPECT_EQ(lines(id), (Lines{"early", "late"}));
}

// The row turns Cancelled during the run, before Running is saved. The executor must then keep
// that phase, leave started_at at zero and capture nothing.
TEST_F(Executor, AJobSettledWhileItStartsHasItsChildKilled) {
  auto job = sh_job("echo never-captured; sleep 30");
  hold_at_kill_rules(job);
  const auto id = insert(job);
  const auto start = std::chrono::steady_clock::now();
  const auto done = run(id, [&] {
    ASSERT_TRUE(db_->jobs.update(id, [](Job& j) {
      j.phase = JobStatus::Cancelled;
      return true;
    }));
  });
  // The script sleeps for 30 seconds, so ending within 10 shows that the child was killed and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(done.phase, JobStatus::Cancelled);
  EXPECT_EQ(done.started_at, 0u);
  EXPECT_EQ(done.pid, std::nullopt);
  EXPECT_TRUE(lines(id).empty());
}

// A running save that the store refuses: the program never begins, the job stays pending for a
// later try, and once the refusals have lasted it fails with the store's words.
TEST_F(Executor, AJobWhoseRunningRowCannotBeSavedNeverStarts) {
  const auto marker = home_.path + "/ran";
  const auto id = insert(sh_job("touch '" + marker + "'"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((std::filesystem::path(home_.path) / "var" / "zelk_proc.db").c_str(), &raw),
            SQLITE_OK);
  // The trigger is stored in the database file, so it outlives this connection and also applies to
  // the executor's own. It refuses just the updates that set the phase to running; the later save
  // as Failed still goes through.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_running BEFORE UPDATE ON jobs WHEN NEW.phase = 'running' "
                         "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  // With a limit of 2, the first refusal leaves the job pending and the second one fails it.
  ctx_->settings.unsaved_start_limit = 2;

  const auto first = run(id);
  EXPECT_EQ(first.phase, JobStatus::Pending);
  EXPECT_EQ(first.pid, std::nullopt);
  const auto second = run(id);
  EXPECT_EQ(second.phase, JobStatus::Failed);
  EXPECT_NE(second.error.find("the disk is full"), std::string::npos) << second.error;
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran without its running row";
}

// An id alone does not identify a job, because ids can be used again. The executor has to notice
// that the row now belongs to another job and neither start nor settle it.
TEST_F(Executor, ADifferentJobUnderTheSameIdIsLeftAlone) {
  auto job = sh_job("echo old; sleep 30");
  hold_at_kill_rules(job);
  const auto id = insert(job);
  std::uint32_t new_id = 0;
  const auto done = run(id, [&] {
    // A wipe restarts the ids: the next job gets the one the executor holds.
    ASSERT_TRUE(db_->wipe_all());
    auto other = sh_job("echo new");
    // The extra millisecond keeps the two creation times apart even if both jobs are saved within
    // the same one.
    other.created_at = now_ms() + 1;
    new_id = *db_->jobs.save(other);
  });
  // Unless the id is really reused, the checks below would prove nothing.
  ASSERT_EQ(new_id, id);
  EXPECT_EQ(done.phase, JobStatus::Pending);
  EXPECT_EQ(done.script, "echo new");
  EXPECT_EQ(done.started_at, 0u);
}

TEST_F(Executor, SecretsOfItsOwnContextAndVariablesInOrderOfPrecedence) {
  const auto secret = [&](const char* context, const char* key, const char* value) {
    Secret s;
    s.context_name = context;
    s.key = key;
    s.value = value;
    ASSERT_TRUE(db_->secrets.upsert(s));
  };
  secret("core", "ZS_API", "s1");
  secret("core", "ZS_SHARED", "from-secret");
  secret("other", "ZS_LEAK", "s2");
  env::set("ZS_DAEMON", "daemon");
  env::set("ZS_SHARED", "from-daemon");
  // ZS_SHARED is set by the daemon, a secret and the action, and the action wins. ZS_REF is
  // expanded from the daemon's environment, while the ZELK_INPUT_ variable keeps its
  // "${ZS_DAEMON}" as plain text. ZS_LEAK belongs to another context, so the shell falls back to
  // "unset".
  auto job = sh_job("echo \"$ZS_API|$ZS_SHARED|${ZS_LEAK-unset}|$ZS_REF|$ZELK_INPUT_Q|$ZS_DAEMON\"");
  job.spec.env = {
      {"ZS_SHARED", "from-action"}, {"ZS_REF", "${ZS_DAEMON}!"}, {"ZELK_INPUT_Q", "${ZS_DAEMON}"}};
  const auto id = insert(job);
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(id), (Lines{"s1|from-action|unset|daemon!|${ZS_DAEMON}|daemon"}));

  // The empty context gets the secrets of no other context.
  auto empty = sh_job("echo \"${ZS_API-none}\"");
  empty.context_name = "";
  const auto empty_id = insert(empty);
  EXPECT_EQ(run(empty_id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(empty_id), (Lines{"none"}));
}

TEST_F(Executor, OutputIsKeptWhenNamesSanitiseToNothing) {
  auto job = sh_job("echo kept");
  // Nothing of this name is left in the log source, and the output must still be stored and found
  // by job id.
  job.action = "备份";
  const auto id = insert(job);
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(id), (Lines{"kept"}));
}

TEST_F(Executor, ExecAndTheJavaScriptRuntimes) {
  // Splitting gives echo two separate arguments, which it joins with one space, so the wide gap
  // and the tab are gone from the output.
  auto exec = sh_job("  /bin/echo   hello \t world  ");
  exec.spec.interpreter = Interpreter::Exec;
  const auto id = insert(exec);
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(id), (Lines{"hello world"}));

  for (auto [interpreter, program] :
       {std::pair{Interpreter::Node, "node"}, std::pair{Interpreter::Bun, "bun"}}) {
    // A runtime that is not installed is skipped, so the test does not depend on the machine.
    if (!on_path(program)) continue;
    auto js = sh_job("console.log(6 * 7)");
    js.spec.interpreter = interpreter;
    const auto js_id = insert(js);
    EXPECT_EQ(run(js_id).phase, JobStatus::Succeeded) << program;
    EXPECT_EQ(lines(js_id), (Lines{"42"})) << program;
  }
}

TEST_F(Executor, FailuresAroundTheProcessFailTheJobWithALogLine) {
  struct Case {
    Job job;
    std::string error;
  };
  auto no_script = sh_job("");
  // Unlike the empty script, white space alone passes the check for a script and becomes the
  // program name, which the spawn cannot find.
  auto blank_exec = sh_job("   ");
  blank_exec.spec.interpreter = Interpreter::Exec;
  // The length of 8 is needed: without it the string would end at the NUL and the script would be
  // a harmless "echo a".
  auto nul = sh_job(std::string("echo a\0b", 8));
  auto missing_dir = sh_job("true");
  missing_dir.spec.dir = home_.path + "/no-such-folder";
  // The same script sent through a terminal, which reports the error under its own prefix.
  auto terminal = nul;
  terminal.spec.tty = true;
  auto ai = sh_job("hello");
  ai.spec.interpreter = Interpreter::Ai;
  ai.spec.tty = true;  // runs as an AI job, here with no broker under the temporary home
  env::remove("ZELK_SOCKET_DIR");
  const Case cases[] = {
      {no_script, "no script to execute"},
      {blank_exec, "spawn error: No such file or directory (os error 2)"},
      {nul, "spawn error: argument holds a NUL byte"},
      {missing_dir, "spawn error: No such file or directory (os error 2)"},
      {terminal, "PTY spawn error: argument holds a NUL byte"},
      {ai, "ai.chat transport error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto job = c.job;
    // A nonzero attempt makes the attempt tag show, which proves that failure lines are tagged
    // like ordinary output.
    job.attempt = 2;
    const auto id = insert(job);
    const auto done = run(id);
    EXPECT_EQ(done.phase, JobStatus::Failed) << c.error;
    EXPECT_EQ(done.error, c.error);
    EXPECT_NE(done.finished_at, 0u);
    const auto log = job_log(id);
    ASSERT_EQ(log.size(), 1u) << c.error;
    EXPECT_EQ(log[0].content, c.error);
    EXPECT_TRUE(log[0].error);
    EXPECT_THAT(log[0].tags, ElementsAre("attempt:2", "stream:stderr"));
  }
  // The spec's script is the fallback of an empty job script.
  auto fallback = sh_job("");
  fallback.spec.script = "echo from-spec";
  const auto id = insert(fallback);
  EXPECT_EQ(run(id).phase, JobStatus::Succeeded);
  EXPECT_EQ(lines(id), (Lines{"from-spec"}));
  // A missing row is only logged.
  std::exception_ptr failure;
  // There is no row to read back here, so the coroutine is spawned directly; a null exception
  // pointer means it returned normally.
  boost::asio::co_spawn(io_, execute_job(ctx_, 9999), [&](std::exception_ptr e) { failure = e; });
  io_.run();
  EXPECT_FALSE(failure);
}

// Aborted, the executor stops where it stands: its child runs on and its output is still captured.
TEST_F(Executor, AnAbortLeavesTheChildAndItsOutputRunning) {
  const auto id = insert(sh_job("sleep 0.5; echo after"));
  boost::asio::cancellation_signal abort;
  std::exception_ptr failure;
  bool ended = false;
  // The slot connects the signal to the coroutine, so that emitting it cancels whatever the
  // coroutine is awaiting.
  boost::asio::co_spawn(io_, execute_job(ctx_, id),
                        boost::asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                          failure = e;
                          ended = true;
                        }));
  // Polls until the row is Running, so the abort comes after the pid is saved and while the child
  // still sleeps. The lambda needs a name: its captures live in the closure object, which has to
  // outlast the coroutine.
  auto watch = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(io_);
    while (row(id).phase != JobStatus::Running) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Coroutines started with co_spawn react by default to terminal cancellation alone, so a
    // weaker type would have no effect.
    abort.emit(boost::asio::cancellation_type::terminal);
  };
  boost::asio::co_spawn(io_, watch(), boost::asio::detached);
  // Returns once no work is left on the context. That includes the capture of the output, which is
  // why "after" can be checked below.
  io_.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(failure);
  const auto stuck = row(id);
  // The aborted executor settles nothing: the row still says Running and keeps the pid.
  EXPECT_EQ(stuck.phase, JobStatus::Running);
  ASSERT_TRUE(stuck.pid);
  EXPECT_EQ(lines(id), (Lines{"after"}));
  // The child exited by itself; it is the test's to reap.
  int status = 0;
  // Getting the pid back shows that nobody else has reaped the child.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*stuck.pid), &status, 0), static_cast<pid_t>(*stuck.pid));
  EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace zelk::executor
