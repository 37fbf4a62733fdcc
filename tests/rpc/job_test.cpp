#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "os/spawn.hpp"
#include "os/sysmon.hpp"
#include "records/job_results.hpp"
#include "rpc/handlers.hpp"

namespace zelk::rpc::testing {
namespace {

using JobRpc = HandlerTest;

constexpr const char* kMissingId = "-32602 missing 'id' parameter";
constexpr const char* kInvalidId = "-32602 invalid job id";

os::Child start_sleeper() {
  os::Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.out = os::Stdio::null();
  command.err = os::Stdio::null();
  auto child = os::spawn(command);
  EXPECT_TRUE(child) << child.error().text();
  if (!child) std::abort();
  return std::move(*child);
}

TEST_F(JobRpc, NamesTheJobByIdOrSid) {
  ASSERT_EQ(save(make_job("a", JobStatus::Pending)), 1u);
  struct Case {
    const char* params;
    const char* error;  // nullptr: names job 1
  } cases[] = {
      {R"({"id":1})", nullptr},
      {R"({"id":"1"})", nullptr},
      {R"({"id":"+1"})", nullptr},
      {R"({"sid":1})", nullptr},
      {R"({"sid":"1"})", nullptr},
      {"[1]", nullptr},
      {R"({"id":null,"sid":1})", kMissingId},
      {R"({"id":-1})", kMissingId},
      {R"({"id":1.5})", kMissingId},
      {R"({"id":true})", kMissingId},
      {R"({"id":[1]})", kMissingId},
      {R"({"sid":null})", kMissingId},
      {"{}", kMissingId},
      {"null", kMissingId},
      {R"({"id":""})", kInvalidId},
      {R"({"id":" 1"})", kInvalidId},
      {R"({"id":"-1"})", kInvalidId},
      {R"({"id":"1 "})", kInvalidId},
      {R"({"id":"4294967296"})", kInvalidId},
      {R"({"id":4294967296})", kInvalidId},
      {R"({"sid":"x"})", kInvalidId},
      {R"({"id":7})", "-32100 job 7 not found"},
      {R"({"id":"4294967295"})", "-32100 job 4294967295 not found"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"job.get", "job.status", "job.attempts", "job.elapsed_ms", "job.is_running",
                               "job.retry", "job.process_stats", "job.graph_for", "job.why_waiting",
                               "job.logs", "job.logs_attempt", "job.log_archive"}) {
      // job.process_stats has no positional names: an array names nothing.
      const bool named = c.error == nullptr && !(std::string_view(method) == "job.process_stats" &&
                                                 std::string_view(c.params) == "[1]");
      auto reply = call(method, c.params);
      if (named) {
        // Every method found job 1; job.retry then refuses it as pending.
        if (reply.error) {
          EXPECT_EQ(reply.error->code, code::job_refused) << method << " " << c.params;
        }
      } else {
        ASSERT_TRUE(reply.error) << method << " " << c.params;
        EXPECT_EQ(std::to_string(reply.error->code) + " " + reply.error->message,
                  c.error ? c.error : kMissingId)
            << method << " " << c.params;
      }
    }
  }
  for (const char* method : {"job.cancel", "job.delete"}) {
    EXPECT_EQ(fails(method, R"({"id":"-1"})"), kInvalidId);
    EXPECT_EQ(fails(method, R"({"id":null,"sid":1})"), kMissingId);
  }
  EXPECT_EQ(job(1).phase, JobStatus::Pending);
}

TEST_F(JobRpc, CreateRendersInputsAndPassesThemAsVariables) {
  EXPECT_EQ(ok("job.create", R"({"spec":{"name":"ls","script":"ls {{ path }} {{n}} {{ missing }}",
      "env":{"P":"at {{path}}","ZELK_INPUT_N":"old"},"tags":["t"],"description":"d","is_process":true},
      "context":"ci","inputs":{"path":"/tmp/a","n":3,"obj":{"k":[1,"x"]}}})"),
            R"({"id":1,"phase":"pending"})");
  const Job created = job(1);
  EXPECT_EQ(created.script, "ls /tmp/a 3 {{ missing }}");
  EXPECT_EQ(created.spec.script, created.script);
  const json::StringMap env{{"P", "at /tmp/a"},
                            {"ZELK_INPUT_N", "3"},
                            {"ZELK_INPUT_OBJ", R"({"k":[1,"x"]})"},
                            {"ZELK_INPUT_PATH", "/tmp/a"}};
  EXPECT_EQ(created.spec.env, env);
  EXPECT_EQ(created.context_name, "ci");
  EXPECT_EQ(created.action, "ls");
  EXPECT_EQ(created.action_id, "ls");
  EXPECT_EQ(created.description, "d");
  EXPECT_EQ(created.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(created.is_process);
  EXPECT_EQ(created.phase, JobStatus::Pending);
  EXPECT_EQ(created.attempt, 0u);
  EXPECT_NEAR(static_cast<double>(created.created_at), static_cast<double>(now_ms()), 60000.0);
  EXPECT_EQ(created.started_at, 0u);
  EXPECT_FALSE(created.pid || created.run_id || created.service_id);

  // Keys are upper-cased with the full case mapping.
  ok("job.create", R"({"spec":{"name":"u","script":"x"},"inputs":{"straße":"v"}})");
  EXPECT_EQ(job(2).spec.env, (json::StringMap{{"ZELK_INPUT_STRASSE", "v"}}));
}

TEST_F(JobRpc, CreateWithoutInputsOrForAnAiJob) {
  // No inputs, or inputs that are empty or no object: the specification as read.
  for (const char* inputs : {"", R"(,"inputs":{})", R"(,"inputs":[])", R"(,"inputs":"x")"}) {
    const auto params = std::string(R"({"name":"x","script":"echo {{a}}","context":"c")") + inputs + "}";
    const Json reply = value("job.create", params);
    const Job created = job(reply["id"].get<std::uint32_t>());
    EXPECT_EQ(created.script, "echo {{a}}") << params;
    EXPECT_TRUE(created.spec.env.empty()) << params;
    EXPECT_EQ(created.context_name, "c") << params;  // the whole object is the specification
  }
  ok("job.create", R"({"spec":{"name":"ai","script":"say {{a}}","interpreter":"ai","env":{"E":"{{a}}"},
      "ai_config":{"model":"m-{{a}}","system_prompt":"be {{a}}"}},"inputs":{"a":"b"}})");
  const Job ai = job(5);
  EXPECT_EQ(ai.script, "say b");
  EXPECT_EQ(ai.spec.env, (json::StringMap{{"E", "b"}}));
  EXPECT_EQ(ai.spec.ai_config->model, "m-b");
  EXPECT_EQ(ai.spec.ai_config->system_prompt, "be b");
  EXPECT_EQ(ai.context_name, "core");

  EXPECT_EQ(fails("job.create", R"({"spec":{"name":"x"}})"), "-32602 missing field `script`");
  EXPECT_EQ(fails("job.create", R"({"spec":"x","name":"x","script":"s"})"),
            "-32602 " + ActionSpec::from_value(Json("x")).error().text());
  EXPECT_EQ(ok("job.stats"), R"({"cancelled":0,"failed":0,"pending":5,"retrying":0,"running":0,)"
                             R"("succeeded":0,"total":5,"waiting":0})");
}

TEST_F(JobRpc, GetStatusAndList) {
  Job done = make_job("build", JobStatus::Failed, 1000);
  done.started_at = 1100;
  done.finished_at = 1500;
  done.exit_code = 2;
  done.tags = {"x"};
  save(done);
  save(make_job("test", JobStatus::Running, 2000));
  Job archived = make_job("old", JobStatus::Succeeded, 3000);
  archived.archived = true;
  save(archived);

  const Json got = value("job.get", "[1]");
  EXPECT_EQ(got["action"], "build");
  EXPECT_EQ(got["spec"]["script"], "true");
  EXPECT_EQ(ok("job.status", R"({"id":1})"),
            R"({"action_id":"build","attempt":0,"context_name":"core","created_at_ms":1000,"exit_code":2,)"
            R"("finished_at_ms":1500,"id":1,"is_process":false,"name":"build","phase":"failed",)"
            R"("started_at_ms":1100,"tags":["x"]})");

  const auto ids = [&](const char* params) {
    std::vector<std::uint32_t> out;
    const Json page = value("job.list", params);
    for (const auto& s : page["jobs"]) out.push_back(s["id"].get<std::uint32_t>());
    out.push_back(page["total"].get<std::uint32_t>());  // the total last
    return out;
  };
  using Ids = std::vector<std::uint32_t>;
  EXPECT_EQ(ids("null"), (Ids{2, 1, 2}));
  EXPECT_EQ(ids("{}"), (Ids{2, 1, 2}));
  EXPECT_EQ(ids(R"({"filter":{"phase":"failed"}})"), (Ids{1, 1}));
  EXPECT_EQ(ids(R"({"phase":"running"})"), (Ids{2, 1}));
  EXPECT_EQ(ids(R"([{"limit":1}])"), (Ids{2, 2}));
  EXPECT_EQ(ids(R"({"filter":{"include_archived":true}})"), (Ids{3, 2, 1, 3}));
  // An unreadable filter lists as no filter.
  EXPECT_EQ(ids(R"({"filter":"running"})"), (Ids{2, 1, 2}));
  EXPECT_EQ(ids(R"({"filter":{"phase":"bogus"}})"), (Ids{2, 1, 2}));
}

TEST_F(JobRpc, ListAddsCachedFiguresOfLiveProcesses) {
  Job live = make_job("live", JobStatus::Running);
  live.pid = static_cast<std::uint32_t>(::getpid());  // only read, never signalled
  live.memory_bytes = 1;
  save(live);
  Job stale = make_job("stale", JobStatus::Running, 500);
  stale.pid = 4194305;  // above the kernel's largest pid: never sampled
  stale.memory_bytes = 7;
  save(stale);
  const std::uint32_t self = *live.pid;
  os::sysmon::refresh_cache(std::span(&self, 1));

  const Json page = value("job.list");
  ASSERT_EQ(page["jobs"].size(), 2u);
  EXPECT_GT(page["jobs"][0]["memory_bytes"].get<std::uint64_t>(), 1000u);
  EXPECT_TRUE(page["jobs"][0].contains("uptime_secs"));
  EXPECT_EQ(page["jobs"][1]["memory_bytes"], 7);
  // The status shows what the row holds.
  EXPECT_EQ(value("job.status", "[1]")["memory_bytes"], 1);
}

TEST_F(JobRpc, CancelKillsTheProcessAndSettlesTheRow) {
  os::Child child = start_sleeper();
  Job running = make_job("sleep", JobStatus::Running);
  running.pid = child.pid();
  save(running);
  EXPECT_EQ(ok("job.cancel", "[1]"), R"({"ok":true})");
  const Job cancelled = job(1);
  EXPECT_EQ(cancelled.phase, JobStatus::Cancelled);
  EXPECT_FALSE(cancelled.pid);
  EXPECT_GT(cancelled.finished_at, 0u);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->signaled);

  EXPECT_EQ(fails("job.cancel", R"({"id":7})"), "-32105 job 7 not found");
}

// A settled job keeps its outcome and its time, and the pid its row still names is not signalled:
// that number may belong to another process by now. The reply is the same as for a live job.
TEST_F(JobRpc, CancellingASettledJobLeavesItAsItIs) {
  os::Child bystander = start_sleeper();
  for (JobStatus phase : {JobStatus::Succeeded, JobStatus::Failed, JobStatus::Cancelled}) {
    Job done = make_job("done", phase);
    done.exit_code = 3;
    done.started_at = 1500;
    done.finished_at = 2000;
    done.error = "exit 3";
    done.pid = bystander.pid();
    const auto id = save(done);
    EXPECT_EQ(ok("job.cancel", fmt::format(R"({{"sid":"{}"}})", id)), R"({"ok":true})");
    done.id = id;
    EXPECT_EQ(job(id).to_json(), done.to_json()) << stored_text(phase);
  }
  EXPECT_EQ(ok("job.cancel_bulk"), R"({"already_terminal":3,"cancelled":0})");
  auto running = bystander.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running) << "a settled job's pid was signalled";
  ::kill(static_cast<pid_t>(bystander.pid()), SIGKILL);
  (void)bystander.wait();
}

TEST_F(JobRpc, CancelBulkHandlesOnePageOfTheFilter) {
  for (std::uint64_t t = 1; t <= 4; ++t) save(make_job("r", JobStatus::Running, t));
  save(make_job("s", JobStatus::Succeeded, 10));
  save(make_job("p", JobStatus::Pending, 11));

  EXPECT_EQ(ok("job.cancel_bulk", R"({"filter":{"phase":"running","limit":3}})"),
            R"({"already_terminal":0,"cancelled":3})");
  EXPECT_EQ(ok("job.cancel_bulk", R"([{"phase":"running"}])"), R"({"already_terminal":0,"cancelled":1})");
  // No filter, or null: every unarchived job, the ones cancelled before among them.
  EXPECT_EQ(ok("job.cancel_bulk", R"({"filter":null})"), R"({"already_terminal":5,"cancelled":1})");
  EXPECT_EQ(ok("job.cancel_bulk"), R"({"already_terminal":6,"cancelled":0})");
  EXPECT_EQ(value("job.stats")["cancelled"], 5);
}

TEST_F(JobRpc, CancelBulkRefusesAFilterThatDoesNotRead) {
  save(make_job("r", JobStatus::Running));
  for (const char* params :
       {R"({"filter":"running"})", R"({"filter":{"phase":"runing"}})", R"({"phase":"runing"})",
        R"({"filter":{"limit":-1}})", R"({"filter":7})", R"(["running"])", R"("running")"}) {
    const auto params_value = *json::parse_value(params);
    const Json* filter = params_value.is_object() && params_value.contains("filter") ? &params_value["filter"]
                         : params_value.is_array()                                   ? &params_value[0]
                                                                                     : &params_value;
    EXPECT_EQ(fails("job.cancel_bulk", params), "-32602 " + JobFilter::from_value(*filter).error().text())
        << params;
  }
  EXPECT_EQ(job(1).phase, JobStatus::Running);
}

TEST_F(JobRpc, RetryCopiesAFinishedJob) {
  Job failed = make_job("build", JobStatus::Failed);
  failed.spec.retry_policy = RetryPolicy{};
  failed.spec.retry_policy->max_attempts = 3;
  failed.attempt = 2;
  failed.service_id = "web";
  failed.exit_code = 1;
  failed.error = "boom";
  failed.tags = {"a"};
  failed.pid = 99;
  failed.started_at = 5;
  failed.finished_at = 6;
  const auto old_id = save(failed);
  RunRecord run;
  run.jobs = {old_id};
  ASSERT_TRUE(app_.db->runs.insert(run));
  failed.run_id = 1;
  failed.id = old_id;
  save(failed);

  EXPECT_EQ(ok("job.retry", R"({"id":1})"), R"({"id":2,"phase":"pending"})");
  const Job retried = job(2);
  EXPECT_EQ(retried.action, "build");
  EXPECT_EQ(retried.service_id, "web");
  EXPECT_EQ(retried.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(retried.spec.retry_policy->max_attempts, 3u);
  EXPECT_EQ(retried.attempt, 0u);
  EXPECT_EQ(retried.phase, JobStatus::Pending);
  EXPECT_FALSE(retried.run_id || retried.pid);
  EXPECT_EQ(retried.exit_code, 0);
  EXPECT_EQ(retried.error, "");
  EXPECT_EQ(retried.started_at + retried.finished_at, 0u);
  EXPECT_EQ(*app_.db->runs.job_ids(1), std::vector<std::uint32_t>{1});
  EXPECT_EQ(job(1).phase, JobStatus::Failed);

  for (auto phase : {JobStatus::Pending, JobStatus::Waiting, JobStatus::Running, JobStatus::Retrying}) {
    const auto id = save(make_job("x", phase));
    EXPECT_EQ(fails("job.retry", "[" + std::to_string(id) + "]"), "-32101 cannot retry a non-terminal job");
  }
}

TEST_F(JobRpc, DeleteRefusesARunningJobUnlessForced) {
  os::Child child = start_sleeper();
  Job running = make_job("sleep", JobStatus::Running);
  running.pid = child.pid();
  save(running);
  save(make_job("done", JobStatus::Succeeded));
  for (const char* params : {"[1]", R"({"id":1,"force":"yes"})", "[1,1]", R"({"id":1,"force":false})"})
    EXPECT_EQ(fails("job.delete", params), "-32101 job is running; use force=true to delete") << params;
  EXPECT_EQ(ok("job.delete", "[1,true]"), R"({"ok":true})");
  EXPECT_TRUE(child.wait()->signaled);
  EXPECT_FALSE(*app_.db->jobs.get(1));
  EXPECT_EQ(ok("job.delete", R"({"id":2})"), R"({"ok":true})");
  EXPECT_EQ(fails("job.delete", R"({"id":7})"), "-32100 job 7 not found");
  EXPECT_EQ(fails("job.delete", R"({"id":2})"), "-32100 job 2 not found");
}

TEST_F(JobRpc, PurgeRemovesOldFinishedJobs) {
  for (auto phase : {JobStatus::Succeeded, JobStatus::Failed, JobStatus::Cancelled, JobStatus::Running}) {
    Job j = make_job("x", phase);
    j.finished_at = 1000;
    save(j);
  }
  Job recent = make_job("x", JobStatus::Succeeded);
  recent.finished_at = now_ms();
  save(recent);
  for (const char* params : {"null", "{}", R"({"older_than_ms":-1})", R"({"older_than_ms":"5"})",
                             R"({"older_than_ms":1.5})", R"({"dry_run":true})"})
    EXPECT_EQ(fails("job.purge", params), "-32602 missing 'older_than_ms' parameter") << params;
  EXPECT_EQ(ok("job.purge", "[3600000,true]"), R"({"deleted":0,"dry_run":true,"would_delete":3})");
  EXPECT_EQ(value("job.stats")["total"], 5);
  EXPECT_EQ(ok("job.purge", R"({"older_than_ms":3600000,"dry_run":"yes"})"),
            R"({"deleted":3,"dry_run":false,"would_delete":3})");
  EXPECT_EQ(value("job.stats")["total"], 2);
}

TEST_F(JobRpc, ReportsOnOneJob) {
  Job pending = make_job("p", JobStatus::Pending);
  save(pending);
  Job finished = make_job("f", JobStatus::Succeeded);
  finished.started_at = 1000;
  finished.finished_at = 3500;
  finished.attempt = 2;
  finished.spec.retry_policy = RetryPolicy{};
  finished.spec.retry_policy->max_attempts = 4;
  save(finished);
  Job backwards = make_job("b", JobStatus::Failed);
  backwards.started_at = 5000;
  backwards.finished_at = 4000;
  save(backwards);
  Job running = make_job("r", JobStatus::Retrying);
  running.started_at = now_ms() - 5000;
  save(running);

  EXPECT_EQ(ok("job.attempts", "[1]"), R"({"attempts":0,"max_attempts":1})");
  EXPECT_EQ(ok("job.attempts", "[2]"), R"({"attempts":2,"max_attempts":4})");
  EXPECT_EQ(ok("job.elapsed_ms", "[1]"), R"({"elapsed_ms":0})");
  EXPECT_EQ(ok("job.elapsed_ms", "[2]"), R"({"elapsed_ms":2500})");
  EXPECT_EQ(ok("job.elapsed_ms", "[3]"), R"({"elapsed_ms":0})");
  EXPECT_GE(value("job.elapsed_ms", "[4]")["elapsed_ms"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(ok("job.is_running", "[1]"), R"({"running":false})");
  EXPECT_EQ(ok("job.is_running", "[2]"), R"({"running":false})");
  EXPECT_EQ(ok("job.is_running", "[4]"), R"({"running":true})");
}

TEST_F(JobRpc, ProcessStatsSamplesTheJobsProcess) {
  save(make_job("none", JobStatus::Pending));
  Job gone = make_job("gone", JobStatus::Running);
  gone.pid = 4194305;
  save(gone);
  Job live = make_job("live", JobStatus::Running);
  live.pid = static_cast<std::uint32_t>(::getpid());  // only read
  save(live);
  EXPECT_EQ(ok("job.process_stats", R"({"id":1})"), R"({"cpu_percent":0.0,"memory_bytes":0,"pid":0})");
  EXPECT_EQ(ok("job.process_stats", R"({"id":2})"), R"({"cpu_percent":0.0,"memory_bytes":0,"pid":4194305})");
  const Json stats = value("job.process_stats", R"({"sid":3})");
  EXPECT_EQ(stats["pid"], ::getpid());
  EXPECT_GT(stats["memory_bytes"].get<std::uint64_t>(), 1000u);
}

}  // namespace
}  // namespace zelk::rpc::testing
