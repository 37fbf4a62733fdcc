// Running a job where it used to go wrong: interpreters that take the script with "-e", secrets of
// other contexts, inputs that look like variables, names that sanitise to nothing, endless lines,
// and a cancel that lands while the job is being dispatched.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <regex>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs one job to its end and gives its phase and its lines.
std::pair<std::string, std::vector<std::string>> run(const Daemon& daemon, const Json& params,
                                                     std::size_t lines) {
  const auto id = daemon.create_job(params);
  auto job = daemon.wait_job(id);
  if (!job.is_object()) return {};
  return {job["phase"].get<std::string>(), daemon.wait_lines(id, lines)};
}

TEST(Mends, NodeRunsTheScript) {
  if (run_command("command -v node").empty()) GTEST_SKIP() << "node is not installed";
  Daemon daemon;
  auto [phase, lines] =
      run(daemon,
          {{"spec", action(daemon, "node", "console.log('from ' + 'node')", {{"interpreter", "node"}})}}, 1);
  EXPECT_EQ(phase, "succeeded");
  EXPECT_THAT(lines, ElementsAre("stdout: from node"));
}

TEST(Mends, AJobGetsTheSecretsOfItsOwnContextOnly) {
  Daemon daemon;
  for (auto [context, key, value] :
       {std::tuple{"prod", "E2E_PROD", "prod-secret"}, {"", "E2E_BARE", "bare-secret"}})
    daemon.result("secret.set", {{"secret", {{"context_name", context}, {"key", key}, {"value", value}}}});
  const std::string script = "echo \"prod=${E2E_PROD:-none} bare=${E2E_BARE:-none}\"";
  struct Case {
    std::string context, line;
  } cases[] = {{"", "stdout: prod=none bare=bare-secret"},
               {"prod", "stdout: prod=prod-secret bare=none"},
               {"core", "stdout: prod=none bare=none"}};
  for (const auto& c : cases) {
    auto [phase, lines] =
        run(daemon, {{"context", c.context}, {"spec", action(daemon, "env" + c.context, script)}}, 1);
    EXPECT_EQ(phase, "succeeded") << c.context;
    EXPECT_THAT(lines, ElementsAre(c.line)) << "context '" << c.context << "'";
  }
}

TEST(Mends, InputVariablesReachTheJobVerbatim) {
  Daemon daemon;
  // The daemon's environment must not leak in through an input or an input-named variable.
  auto [phase, lines] = run(
      daemon,
      {{"spec", action(daemon, "inputs", "printf '%s|%s\\n' \"$ZELK_INPUT_X\" \"$ZELK_INPUT_RAW\"",
                       {{"env", {{"ZELK_E2E_MARK", daemon.mark("inputs")}, {"ZELK_INPUT_RAW", "${HOME}"}}}})},
       {"inputs", {{"x", "${HOME}"}}}},
      1);
  EXPECT_EQ(phase, "succeeded");
  EXPECT_THAT(lines, ElementsAre("stdout: ${HOME}|${HOME}"));
}

TEST(Mends, OutputIsLoggedWhateverTheNames) {
  Daemon daemon;
  for (const std::string context : {"core", "备份", ""}) {
    auto [phase, lines] =
        run(daemon, {{"context", context}, {"spec", action(daemon, "备份", "echo backed up")}}, 1);
    EXPECT_EQ(phase, "succeeded") << context;
    EXPECT_THAT(lines, ElementsAre("stdout: backed up")) << "context '" << context << "'";
  }
}

TEST(Mends, AnEndlessLineIsDroppedSaysSoAndTheNextOneKept) {
  Daemon daemon;
  // 5 MB without a line end, written slowly enough that the daemon reads it in many pieces.
  auto [phase, lines] =
      run(daemon,
          {{"spec", action(daemon, "long",
                           "echo first; for i in $(seq 50); do head -c 100000 /dev/zero | tr '\\0' x; done; "
                           "echo; echo next; head -c 2048 /dev/zero | tr '\\0' y; echo")}},
          4);
  EXPECT_EQ(phase, "succeeded");
  ASSERT_EQ(lines.size(), 4u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "stdout: first");
  EXPECT_EQ(lines[1], "stdout: next");
  EXPECT_EQ(lines[2], "stdout: " + std::string(2048, 'y'));
  EXPECT_EQ(lines[3], "stdout: zelk_proc_server: dropped 1 line of 5000000 bytes: longer than 2048 bytes");
}

// A flood keeps what the rate limit takes; the rest, its closing line too, is said to be dropped
// in the job's own log, with the count, and in the daemon's log.
TEST(Mends, AFloodSaysHowManyLinesItLost) {
  Daemon daemon;
  const auto id = daemon.create_job(
      {{"spec", action(daemon, "flood", "for i in $(seq 600); do echo \"line $i\"; done; echo closing")}});
  ASSERT_TRUE(daemon.wait_job(id).is_object());
  const std::regex notice(
      "std(out|err): zelk_proc_server: dropped ([0-9]+) lines?: more than 100 lines a second after "
      "a burst of 200");
  std::size_t kept = 0, dropped = 0, notices = 0;
  eventually([&] {
    kept = dropped = notices = 0;
    for (const auto& line : daemon.job_lines(id)) {
      std::smatch m;
      if (std::regex_match(line, m, notice)) {
        ++notices;
        dropped += std::stoul(m[2]);
      } else {
        ++kept;
      }
    }
    return kept + dropped == 601;
  });
  EXPECT_EQ(kept + dropped, 601u) << kept << " kept, " << dropped << " dropped";
  EXPECT_GE(notices, 1u);
  EXPECT_GE(dropped, 1u);
  EXPECT_NE(daemon.log().find("log lines dropped source=core.flood." + std::to_string(id)), std::string::npos)
      << daemon.log();
}

// The executor runs `lsof` for a port rule before it spawns; this one waits for a go, so the
// cancel lands after the dispatch and before the spawn.
TEST(Mends, ACancelDuringDispatchLeavesNoProcess) {
  Daemon daemon;
  const std::string bin = daemon.home() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/lsof") << "#!/bin/sh\ntouch \"$HOME/lsof-started\"\n"
                                  "while [ ! -e \"$HOME/lsof-go\" ]; do sleep 0.01; done\n";
  ::chmod((bin + "/lsof").c_str(), 0755);

  const auto id = daemon.create_job(
      {{"spec", action(daemon, "dispatched", "echo started; sleep 300", {{"kill_other", {{"port", {1}}}}})}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(daemon.home() + "/lsof-started"); }));
  EXPECT_EQ(daemon.result("job.cancel", {{"id", id}}), (Json{{"ok", true}}));
  std::ofstream(daemon.home() + "/lsof-go").flush();

  ASSERT_TRUE(eventually([&] {
    return daemon.log().find("job was cancelled during spawn; killed newly-spawned child") !=
           std::string::npos;
  })) << daemon.log();
  EXPECT_THAT(daemon.processes("dispatched"), IsEmpty());
  auto job = daemon.result("job.get", {{"id", id}});
  EXPECT_EQ(job["phase"], "cancelled");
  EXPECT_EQ(job["started_at"], 0);
  EXPECT_FALSE(job.contains("pid"));
}

}  // namespace
}  // namespace zelk::test
