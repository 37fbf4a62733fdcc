// Requests that start, keep, read or sweep something do so to exactly what they name, on the real
// daemon: kept jobs still run, a start with a missing action leaves nothing behind, and a query's
// memory does not follow its parameters.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

void set_service(const Daemon& daemon, const std::string& name, const std::vector<std::string>& actions) {
  daemon.result(
      "service.set",
      {{"config", {{"context_name", "core"}, {"service", {{"name", name}, {"actions", actions}}}}}});
}

// The ids of the listed jobs of a service, ascending.
std::vector<std::uint32_t> listed(const Daemon& daemon, const std::string& service) {
  std::vector<std::uint32_t> ids;
  const Json filter = {{"zelk_proc_service_name", service}};
  const Json page = daemon.result("job.list", Json{{"filter", filter}});
  for (const auto& job : page["jobs"]) ids.push_back(job["id"].get<std::uint32_t>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Starting a service again without replacing its jobs keeps the first start's jobs as they are:
// they stay listed, are dispatched and finish, and so does their run.
TEST(Named, AStartThatKeepsJobsLeavesThemToRun) {
  Daemon daemon;
  const std::string go = daemon.home() + "/go";
  // "kept" waits for "gate" of its own run, so the first start's job is still pending when the
  // second start comes, however fast the supervisor is.
  daemon.result("action.set",
                {{"spec", action(daemon, "gate", "while [ ! -e '" + go + "' ]; do sleep 0.05; done")}});
  daemon.result("action.set",
                {{"spec", action(daemon, "kept", "echo kept",
                                 {{"depends_on", {{{"action", "gate"}, {"dep_type", "after"}}}}})}});
  set_service(daemon, "s", {"gate", "kept"});
  const Json first = daemon.result("service.start", {{"name", "s"}, {"replace_existing_jobs", false}});
  const Json second = daemon.result("service.start", {{"name", "s"}, {"replace_existing_jobs", false}});
  const auto kept = first["job_id"].get<std::uint32_t>() + 1;
  EXPECT_EQ(daemon.result("job.get", {{"id", kept}})["archived"], false);
  EXPECT_EQ(listed(daemon, "s").size(), 4u);

  std::ofstream(go) << "";
  for (std::uint32_t id : {kept, second["job_id"].get<std::uint32_t>() + 1}) {
    const Json job = daemon.wait_job(id);
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job["phase"], "succeeded") << id;
  }
  EXPECT_TRUE(eventually([&] {
    return daemon.result("run.get", {{"id", first["run_id"]}})["status"] == "ok";
  })) << json::dump(daemon.result("run.get", {{"id", first["run_id"]}}));
}

// A start that names a missing action answers the error and has written nothing, so nothing
// runs: the actions are all read first.
TEST(Named, AStartWithAMissingActionCreatesNothing) {
  Daemon daemon;
  const std::string ran = daemon.home() + "/ran";
  daemon.result("action.set", {{"spec", action(daemon, "a", "touch '" + ran + "'")}});
  set_service(daemon, "svc", {"a", "zz"});

  const Json run = daemon.call("run.create_with_jobs", {{"name", "rw"}, {"actions", {"a", "zz"}}});
  EXPECT_EQ(run["error"], (Json{{"code", -32602}, {"message", "action 'zz' not found in context 'core'"}}));
  const Json service = daemon.call("service.start", {{"name", "svc"}});
  EXPECT_EQ(service["error"],
            (Json{{"code", -32000}, {"message", "action 'zz' not found in context 'core'"}}));

  EXPECT_EQ(daemon.result("job.stats")["total"], 0);
  EXPECT_EQ(daemon.result("run.list", {{"include_archived", true}})["total"], 0);
  // A job created afterwards runs to its end; had "a" been written, it would have run by then.
  const auto later = daemon.create_job({{"spec", action(daemon, "later", "true")}});
  EXPECT_EQ(daemon.wait_job(later)["phase"], "succeeded");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// Secrets that cannot be variables stay stored but out of the jobs' environment, which the jobs of
// their context still start with; the daemon names them once per job, never their values.
TEST(Named, SecretsThatCannotBeVariablesLeaveTheJobsRunning) {
  Daemon daemon;
  const std::pair<std::string, std::string> secrets[] = {{"", "value-of-empty"},
                                                         {"A=B", "value-of-equals"},
                                                         {"NUL_VALUE", std::string("value-of\0nul", 12)},
                                                         {"GOOD", "good"}};
  for (const auto& [key, value] : secrets)
    daemon.result("secret.set", {{"secret", {{"context_name", "core"}, {"key", key}, {"value", value}}}});
  const Json stored = daemon.result("secret.list");
  for (const auto& [key, value] : secrets)
    EXPECT_TRUE(
        std::any_of(stored["secrets"].begin(), stored["secrets"].end(),
                    [&](const Json& secret) { return secret["key"] == key && secret["value"] == value; }))
        << "'" << key << "' is not kept";

  const auto id = daemon.create_job({{"spec", action(daemon, "uses", "echo \"$GOOD\"")}});
  EXPECT_EQ(daemon.wait_job(id)["phase"], "succeeded");
  EXPECT_THAT(daemon.wait_lines(id, 1), ::testing::ElementsAre("stdout: good"));
  const std::string log = daemon.log();
  EXPECT_THAT(log, ::testing::HasSubstr(R"(job_id=1 context="core" keys="", "A=B", "NUL_VALUE")")) << log;
  EXPECT_EQ(log.find("value-of"), std::string::npos) << log;
}

// The daemon's peak resident memory so far, in bytes.
std::uint64_t peak_memory(const Daemon& daemon) {
  const std::string status = read_proc("/proc/" + std::to_string(daemon.pid()) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// A page far down a large source holds no more of it in memory than one page does.
TEST(Named, AHugeLogOffsetKeepsMemoryBounded) {
  // The address sanitizer's quarantine would keep every freed line out of reuse, so that the peak
  // told how much was read rather than how much was held.
  Daemon daemon({}, {"ASAN_OPTIONS=quarantine_size_mb=0"});
  const auto folder = std::filesystem::path(daemon.home()) / "zelk" / "var" / "logs" / "big";
  std::filesystem::create_directories(folder);
  {
    // Today's file: the daily cleanup, whose first run may come only now, removes older ones.
    const std::chrono::year_month_day today{
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    char name[16];
    std::snprintf(name, sizeof name, "%02u-%02u.log", static_cast<unsigned>(today.month()),
                  static_cast<unsigned>(today.day()));
    std::ofstream file(folder / name, std::ios::binary);
    const std::string content(80, 'x');
    for (int i = 0; i < 250'000; ++i) file << 1'700'000'000 + i << "\t0\t0\t-\t" << content << i << '\n';
  }  // about 25 MB, some 300 MB once held as entries and records
  const Json one = {{"src", "big"}, {"limit", 1}};
  ASSERT_TRUE(eventually([&] { return daemon.result("logs.count", Json{{"filter", one}})["count"] == 1; }));
  const auto before = peak_memory(daemon);
  ASSERT_GT(before, 0u);

  const Json far = {{"src", "big"}, {"limit", 10}, {"offset", 4'000'000'000u}};
  EXPECT_EQ(daemon.result("logs.filter", Json{{"filter", far}}), Json::array());
  EXPECT_EQ(daemon.result("logs.count", Json{{"filter", far}})["count"], 0);
  const auto grown = peak_memory(daemon) - before;
  EXPECT_LT(grown, std::uint64_t{64} << 20) << "the peak grew by " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace zelk::test
