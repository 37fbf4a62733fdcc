/*
 * Checks how a service's state follows from its ready marker, its socket files and its probe. The
 * first test feeds outcomes straight into apply_refresh and watches the failure count and verdict
 * build up in one state. The second stores real definitions, puts files under a temporary socket
 * directory and lets ServiceRefresh fill the shared states, waiting for the probes to end before
 * it reads them.
 */
#include "supervisor/service_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "supervisor/fixture.hpp"

namespace zelk::supervisor::testing {
namespace {

TEST(ServiceRefresh, VerdictsFromSocketsAndProbeFailures) {
  ServiceProbe probe;
  probe.consecutive_failures_to_red = 2;
  const ProbeOutcome failed = unexpected(std::string("Timeout"));
  ServiceRuntimeState s;
  apply_refresh(s, probe, failed, std::nullopt);
  // One failure is below the threshold of 2, so it is counted but gives no verdict yet.
  EXPECT_FALSE(s.health);
  apply_refresh(s, probe, failed, std::nullopt);
  EXPECT_EQ(s.health, ServiceHealth(ProbeFailed{2, "Timeout"}));
  EXPECT_EQ(health_debug(*s.health), "ProbeFailed { consecutive_failures: 2, last_error: \"Timeout\" }");
  apply_refresh(s, probe, failed, std::string("b"));  // a missing socket comes first
  EXPECT_EQ(s.health, ServiceHealth(SocketMissing{"b"}));
  // The failure was counted too, although the verdict names the socket: 2 becomes 3.
  EXPECT_EQ(s.consecutive_failures, 3u);
  apply_refresh(s, std::nullopt, std::nullopt, std::nullopt);  // probe removed: counts kept, no verdict
  EXPECT_FALSE(s.health);
  EXPECT_EQ(s.last_error, "Timeout");
  // A default outcome is a success, which clears both the count and the last error.
  apply_refresh(s, probe, ProbeOutcome{}, std::nullopt);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_FALSE(s.last_error);
  probe.consecutive_failures_to_red = 0;  // counts as 1
  apply_refresh(s, probe, failed, std::nullopt);
  EXPECT_TRUE(s.health);
}

using Refresh = SupervisorTest;

TEST_F(Refresh, MarkersSocketsAndProbesOfStoredServices) {
  const auto sockets = home_ / "sockets";
  env::set("ZELK_SOCKET_DIR", sockets.string());
  std::filesystem::create_directories(sockets / "api");
  const std::string listen_path = (sockets / "probe.sock").string();
  // Presence of the path is what counts for the socket list, so a plain file will do.
  std::ofstream(sockets / "api" / "a").put('\n');
  const std::string absolute = (home_ / "elsewhere.sock").string();  // stands as it is
  std::ofstream(absolute).put('\n');
  // Nothing accepts on this socket: the kernel completes a connection from the listen queue, which
  // is enough for the probe to pass.
  asio::local::stream_protocol::acceptor listening(rt_.jobs,
                                                   asio::local::stream_protocol::endpoint(listen_path));

  ServiceConfig api;
  api.context_name = "core";
  api.service.name = "api";
  api.service.require_ready = true;
  api.service.sockets = {"a", absolute, "b"};
  ServiceProbe probe;
  probe.kind = OpenRpcSocketProbe{};
  std::get<OpenRpcSocketProbe>(probe.kind).socket = listen_path;
  api.service.probe = probe;
  ASSERT_TRUE(db_->services.upsert(api));
  ServiceConfig bare;
  bare.context_name = "core";
  bare.service.name = "bare";
  ASSERT_TRUE(db_->services.upsert(bare));

  auto shared = std::make_shared<ServiceStates>();
  ServiceStates& states = *shared;
  // A period of 0 makes the services due on each tick, so the test need not wait between
  // refreshes.
  ServiceRefresh refresher(shared, 0ms);
  auto refresh = [&] {
    refresher.tick(*db_, rt_.blocking, rt_.jobs.get_executor(), ServiceRefresh::Clock::now());
    // A probe ends after tick has returned, so its result is in the states only once probing() is
    // back to 0.
    ASSERT_TRUE(run_until([&] { return refresher.probing() == 0; }));
  };
  refresh();
  auto s = states.get({"core", "api"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ready);
  EXPECT_EQ(s->health, ServiceHealth(SocketMissing{"b"}));
  EXPECT_EQ(s->consecutive_failures, 0u);
  EXPECT_TRUE(states.get({"core", "bare"}));

  std::ofstream(sockets / "api" / ".ready").put('\n');
  std::ofstream(sockets / "api" / "b").put('\n');
  listening.close();
  // Closing the acceptor leaves its path on disk, where a connect would be refused; with the path
  // removed the error is code 2, not found.
  std::filesystem::remove(listen_path);
  refresh();
  s = states.get({"core", "api"});
  EXPECT_TRUE(s->ready);
  // The one failure so far is below the probe's default threshold, and no socket is missing any
  // more.
  EXPECT_FALSE(s->health);
  EXPECT_EQ(s->consecutive_failures, 1u);
  EXPECT_EQ(s->last_error, "Connect(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");

  // The listing is kept between refreshes, and a changed definition is read again.
  api.service.sockets = {"c"};
  ASSERT_TRUE(db_->services.upsert(api));
  refresh();
  EXPECT_EQ(states.get({"core", "api"})->health, ServiceHealth(SocketMissing{"c"}));
  // The environment belongs to the whole process, so later tests would otherwise see this
  // directory.
  env::remove("ZELK_SOCKET_DIR");
}

}  // namespace
}  // namespace zelk::supervisor::testing
