/*
 * Tests how processes are chosen for killing, by listening port or by name, and that nothing else
 * is hit. Two tests cover the pure parts, the name filter and the pid list; the others start real
 * sleep processes and compare the returned pids with the ones expected. A wait() that reports
 * SIGKILL then proves the kill and reaps the child, while pid_alive shows that a bystander
 * survived.
 */
#include "os/kill_rules.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>

#include "helpers.hpp"
#include "os/signals.hpp"

namespace zelk::os {
namespace {

using namespace testing;

TEST(KillRules, FilterStarsAtTheEndsAreWildcards) {
  // A star counts as a wildcard only at an end; "a*b" has none there and matches just itself. Once
  // an end star is present, an inner star is dropped: "*web*srv" acts as the suffix "websrv",
  // which "mywebsrv" has and "web*srv" lacks.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"node*", "node", true},
      {"node*", "nodejs", true},
      {"node*", "xnode", false},
      {"*server", "webserver", true},
      {"*server", "servers", false},
      {"*db*", "mydbx", true},
      {"*web*srv", "mywebsrv", true},
      {"*web*srv", "web*srv", false},
      {"a*b", "a*b", true},
      {"a*b", "axb", false},
      {"", "", true},
      {"", "x", false},
      {"**", "anything", true},
      {"Node*", "node", false},
  };
  for (const auto& [filter, name, expected] : cases)
    EXPECT_EQ(name_matches(filter, name), expected) << filter << " " << name;
}

TEST(KillRules, LsofLinesReadAsPids) {
  // Lines are trimmed and a leading plus is accepted. Bad lines are skipped without ending the
  // parse: 4294967296 is one above the 32-bit maximum and is dropped, yet 4294967295 after it is
  // kept.
  EXPECT_EQ(parse_pid_lines("12\r\n  34 \n\n+56\n-7\n+\nx9\n4294967296\n4294967295\n"),
            (std::vector<std::uint32_t>{12, 34, 56, 4294967295u}));
  EXPECT_TRUE(parse_pid_lines("").empty());
}

// A loopback listener and a connected client of its own, each handed to a child as its standard
// input, so that the children hold the two ends.
TEST(KillRules, PortRuleKillsTheListenerNotItsClients) {
  // Close-on-exec keeps the sockets out of the children, except for the one each is given as
  // standard input.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Command holds_listener = sleeper("35");
  holds_listener.in = Stdio::use(listener);
  Child server = start(holds_listener);
  Command holds_client = sleeper("36");
  holds_client.in = Stdio::use(client);
  Child peer = start(holds_client);
  // The test process holds both ends too; it is never a victim.
  const auto killed = kill_port_listeners(port);
  EXPECT_EQ(killed, std::vector<std::uint32_t>{server.pid()});
  EXPECT_EQ(server.wait(), (ExitStatus{true, SIGKILL}));
  EXPECT_TRUE(pid_alive(peer.pid()));
  ::close(listener);

  EXPECT_TRUE(kill_port_listeners(port).empty());  // nothing listens any more: lsof ends with 1
  ASSERT_TRUE(send_signal(peer.pid(), SIGKILL));
  (void)peer.wait();
  ::close(client);
}

TEST(KillRules, NameRuleKillsOnlyMatchingProcesses) {
  TempDir dir;
  // The test's pid in each name keeps the filters from matching unrelated processes on the
  // machine.
  const std::string tag = "zk" + std::to_string(::getpid());
  const auto link = [&](const std::string& name) {
    const auto path = dir.path / name;
    // The kernel names a process after the file it was started as, so a link gives sleep a name of
    // the test's choosing.
    std::filesystem::create_symlink("/bin/sleep", path);
    Command c;
    c.program = path.string();
    c.args = {"37"};
    return start(c);
  };
  Child short_name = link(tag + "a");
  Child other = link(tag + "b");
  // Longer than the kernel's 15-byte short name: matched by the name the command was started as.
  Child long_name = link(tag + "-long-service-name");

  EXPECT_EQ(kill_matching_processes(tag + "a"), std::vector<std::uint32_t>{short_name.pid()});
  // With pid 12345 the short name would be cut to "zk12345-long-se", which does not end in this
  // suffix; only the full name can match.
  EXPECT_EQ(kill_matching_processes("*" + std::to_string(::getpid()) + "-long-service-name"),
            std::vector<std::uint32_t>{long_name.pid()});
  EXPECT_EQ(short_name.wait(), (ExitStatus{true, SIGKILL}));
  EXPECT_EQ(long_name.wait(), (ExitStatus{true, SIGKILL}));
  EXPECT_TRUE(pid_alive(other.pid()));

  // This filter fits all three names, but the first two are already dead and reaped. The empty
  // port list leaves only the name rule at work.
  const std::string filters[] = {tag + "*"};
  kill_ports_and_patterns({}, filters);
  EXPECT_EQ(other.wait(), (ExitStatus{true, SIGKILL}));
}

}  // namespace
}  // namespace zelk::os
