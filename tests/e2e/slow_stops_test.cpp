// Slow stops: services whose processes ignore SIGTERM take their whole stop time-out to end, and
// while they do, other calls answer at once.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "support/daemon.hpp"

namespace zelk::test {
namespace {

using ::testing::IsEmpty;

// A call from a thread of its own: each caller names its own request file.
Json call_as(const Daemon& daemon, const std::string& caller, const std::string& method, const Json& params) {
  const std::string file = daemon.home() + "/request-" + caller + ".json";
  std::ofstream(file, std::ios::binary)
      << json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}});
  const auto out =
      daemon.curl("-H 'Content-Type: application/json' --data-binary @'" + file + "' http://zelk/rpc");
  auto reply = json::parse_value(out.substr(0, out.rfind('\n')));
  return reply ? *reply : Json(nullptr);
}

TEST(SlowStops, OtherCallsAnswerWhileMoreStopsThanWorkersWaitOutTheirGrace) {
  Daemon daemon;
  constexpr int kServices = 12;  // more than the daemon has worker threads
  const auto name = [](int i) { return "stubborn" + std::to_string(i); };
  std::vector<std::uint32_t> jobs;
  for (int i = 0; i < kServices; ++i) {
    daemon.result("action.set", {{"spec", action(daemon, name(i), "trap '' TERM; echo up; exec sleep 300",
                                                 {{"is_process", true}, {"stop_timeout_ms", 4000}})}});
    daemon.result("service.set",
                  {{"config",
                    {{"context_name", "core"},
                     {"service", {{"name", name(i)}, {"restart", "never"}, {"actions", {name(i)}}}}}}});
    jobs.push_back(daemon.result("service.start", {{"name", name(i)}})["job_id"].get<std::uint32_t>());
  }
  const auto other = daemon.create_job({{"spec", action(daemon, "other", "echo hello")}});
  for (auto id : jobs) ASSERT_FALSE(daemon.wait_lines(id, 1).empty()) << id;  // the trap is set
  ASSERT_TRUE(daemon.wait_job(other).is_object());

  std::atomic<int> ended{0};
  std::vector<Json> stopped(kServices);
  std::vector<std::thread> stops;
  for (int i = 0; i < kServices; ++i)
    stops.emplace_back([&, i] {
      stopped[i] = call_as(daemon, name(i), "service.stop", {{"name", name(i)}});
      ++ended;
    });
  // Every stop has settled its job and now waits out the grace of its processes.
  const bool settled = eventually([&] {
    return std::all_of(jobs.begin(), jobs.end(), [&](std::uint32_t id) {
      return daemon.result("job.get", {{"id", id}})["phase"] == "cancelled";
    });
  });
  const Json logs = call_as(daemon, "logs", "job.logs", {{"id", other}});
  const int ended_before_logs = ended.load();
  int alive_after_logs = 0;
  for (int i = 0; i < kServices; ++i) alive_after_logs += daemon.processes(name(i)).empty() ? 0 : 1;
  for (auto& stop : stops) stop.join();

  ASSERT_TRUE(settled);
  ASSERT_TRUE(logs.contains("result")) << json::dump(logs);
  EXPECT_EQ(logs["result"]["value"][0]["line"], "hello") << json::dump(logs);
  // job.logs answered before any stop ended: no reply yet, and no process killed yet.
  EXPECT_EQ(ended_before_logs, 0);
  EXPECT_EQ(alive_after_logs, kServices);
  // Then each stop took its time-out, killed its process and answered as always.
  for (int i = 0; i < kServices; ++i) {
    EXPECT_EQ(stopped[i]["result"],
              (Json{{"cancelled", 1}, {"ok", true}, {"stopped_dependents", Json::array()}}))
        << json::dump(stopped[i]);
    EXPECT_THAT(daemon.processes(name(i)), IsEmpty()) << name(i);
  }
}

}  // namespace
}  // namespace zelk::test
