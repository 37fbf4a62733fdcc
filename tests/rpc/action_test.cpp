#include "os/spawn.hpp"
#include "rpc/handlers.hpp"

namespace zelk::rpc::testing {
namespace {

using ActionRpc = HandlerTest;

TEST_F(ActionRpc, SetStoresTheSpecificationUnderItsName) {
  EXPECT_EQ(ok("action.set", R"({"spec":{"name":"build","script":"make"},"context":"ci"})"),
            R"({"ok":true})");
  EXPECT_EQ(ok("action.set", R"({"name":"test","script":"make check","context":"ci"})"), R"({"ok":true})");
  EXPECT_EQ(ok("action.set", R"({"spec":{"name":"lint","script":"true"}})"), R"({"ok":true})");  // in core
  EXPECT_EQ(ok("action.get", R"({"name":"build","context":"ci"})"),
            R"({"interpreter":"bash","is_process":false,"log_level_max":5,"name":"build","script":"make",)"
            R"("stop_signal":"SIGTERM","stop_timeout_ms":10000,"timeout_ms":0,"tty":false})");
  EXPECT_EQ(value("action.get", R"({"name":"lint"})")["script"], "true");

  // Setting it again replaces it in place.
  ok("action.set", R"({"spec":{"name":"build","script":"ninja","tags":["fast"]},"context":"ci"})");
  const Json ci = value("action.list", R"({"context":"ci"})")["specs"];
  ASSERT_EQ(ci.size(), 2u);
  EXPECT_EQ(ci[0]["script"], "ninja");
  EXPECT_EQ(ci[0]["tags"], Json::array({"fast"}));
  EXPECT_EQ(ci[1]["name"], "test");

  // Without a context: every context's, ordered by context, then name.
  std::vector<std::string> names;
  const Json all = value("action.list");
  for (const auto& spec : all["specs"]) names.push_back(spec["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"build", "test", "lint"}));
  EXPECT_EQ(ok("action.list", R"({"context":"none"})"), R"({"specs":[]})");
  EXPECT_EQ(value("action.list", R"({"context":5})")["specs"].size(), 3u);  // not a text: every context
}

TEST_F(ActionRpc, RefusesWhatDoesNotRead) {
  struct Case {
    const char* method;
    const char* params;
    std::string error;
  } cases[] = {
      {"action.set", R"({"spec":{"name":"x"}})", "-32602 missing field `script`"},
      {"action.set", R"({"name":"x"})", "-32602 missing field `script`"},
      {"action.set", R"({"spec":"x","name":"x","script":"s"})",
       "-32602 " + ActionSpec::from_value(Json("x")).error().text()},
      {"action.set", R"({"spec":{"name":"x","script":"s","interpreter":"perl"}})",
       "-32602 " +
           ActionSpec::from_value(*json::parse_value(R"({"name":"x","script":"s","interpreter":"perl"})"))
               .error()
               .text()},
      {"action.get", "{}", "-32602 missing 'name' parameter"},
      {"action.get", R"({"name":5})", "-32602 missing 'name' parameter"},
      {"action.get", R"(["x"])", "-32602 missing 'name' parameter"},
      {"action.get", R"({"name":"x"})", "-32000 action 'x' not found in context 'core'"},
      {"action.get", R"({"name":"x","context":"ci"})", "-32000 action 'x' not found in context 'ci'"},
      {"action.delete", R"({"context":"ci"})", "-32602 missing 'name' parameter"},
      {"action.delete", R"({"name":"x","context":7})", "-32000 action 'x' not found in context 'core'"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.method, c.params), c.error) << c.method << " " << c.params;
  EXPECT_EQ(ok("action.list"), R"({"specs":[]})");
}

TEST_F(ActionRpc, DeleteTakesTheJobsAndTheirRunsAlong) {
  ok("action.set", R"({"name":"build","script":"make"})");
  os::Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  command.out = command.err = os::Stdio::null();
  auto child = os::spawn(command);
  ASSERT_TRUE(child);
  Job running = make_job("build", JobStatus::Running, 3000);
  running.pid = child->pid();
  save(running);                                      // 1
  save(make_job("build", JobStatus::Failed, 2000));   // 2
  save(make_job("build", JobStatus::Pending, 1000));  // 3
  save(make_job("other", JobStatus::Pending));        // 4: shares the run
  Job elsewhere = make_job("build", JobStatus::Pending);
  elsewhere.context_name = "ci";
  save(elsewhere);  // 5
  Job archived = make_job("build", JobStatus::Succeeded);
  archived.archived = true;
  save(archived);  // 6
  RunRecord run;
  run.jobs = {1, 2, 4};
  ASSERT_TRUE(app_.db->runs.insert(run));
  RunRecord untouched;
  untouched.jobs = {5};
  ASSERT_TRUE(app_.db->runs.insert(untouched));

  EXPECT_EQ(ok("action.delete", R"({"name":"build"})"), R"({"deleted_jobs":3,"deleted_runs":1,"ok":true})");
  EXPECT_TRUE(child->wait()->signaled);
  for (std::uint32_t id : {1, 2, 3}) EXPECT_FALSE(*app_.db->jobs.get(id)) << id;
  for (std::uint32_t id : {4, 5, 6}) EXPECT_TRUE(*app_.db->jobs.get(id)) << id;
  EXPECT_FALSE(*app_.db->runs.get(1));
  EXPECT_TRUE(*app_.db->runs.get(2));
  EXPECT_EQ(fails("action.get", R"({"name":"build"})"), "-32000 action 'build' not found in context 'core'");

  // Without an action row nothing goes: the reply says it was not found, and the jobs that carry
  // the name stay with their runs.
  EXPECT_EQ(fails("action.delete", R"({"name":"build","context":"ci"})"),
            "-32000 action 'build' not found in context 'ci'");
  EXPECT_TRUE(*app_.db->jobs.get(5));
  EXPECT_TRUE(*app_.db->runs.get(2));
}

}  // namespace
}  // namespace zelk::rpc::testing
