// What the socket refuses, and that the daemon answers on after each refusal.
#include "support/daemon.hpp"

namespace zelk::test {
namespace {

TEST(Http, Refusals) {
  Daemon daemon;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string over = daemon.home() + "/over.json";
  // The ping padded with spaces to 2 MiB plus one byte is still valid JSON, so only its length can
  // get it refused. The temporary stream closes with this statement, so the file is complete
  // before curl reads it.
  std::ofstream(over, std::ios::binary) << ping << std::string(2 * 1024 * 1024 - ping.size() + 1, ' ');
  const std::string json = "-H 'Content-Type: application/json' ";
  struct Case {
    // `body` is a prefix of the expected answer; the empty one of the 404 case matches anything.
    std::string args, status, body;
  } cases[] = {
      {"http://zelk/nothing", "404", ""},
      {json + "-d '{\"jsonrpc\":' http://zelk/rpc", "400", "Failed to parse the request body as JSON: "},
      {json + "-d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}' http://zelk/rpc", "422",
       "Failed to deserialize the JSON body into the target type: "},
      {json + "-d '[1,2]' http://zelk/rpc", "422",
       "Failed to deserialize the JSON body into the target type: "},
      {json + "--data-binary @'" + over + "' http://zelk/rpc", "413",
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto out = daemon.curl(c.args);
    // The status follows the last newline, so a body may hold newlines itself. Without any, nl + 1
    // wraps to 0 and the whole output is compared as the status.
    const auto nl = out.rfind('\n');
    EXPECT_EQ(out.substr(nl + 1), c.status) << c.args << "\n" << out;
    EXPECT_TRUE(out.substr(0, nl).starts_with(c.body)) << c.args << "\n" << out;
    // The same daemon serves every case, so damage from one refusal shows here, before the next
    // request.
    EXPECT_EQ(daemon.result("ping"), (Json{{"version", "0.5.0"}})) << "after " << c.args;
  }
}

}  // namespace
}  // namespace zelk::test
