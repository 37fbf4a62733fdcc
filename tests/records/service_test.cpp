#include "records/service.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "read_result.hpp"

namespace zelk {
namespace {

using testing::text_result;
using testing::value_result;

TEST(ServiceProbe, DefaultsAndBothWritingOrders) {
  auto probe = ServiceProbe::from_value({{"kind", "tcp"}, {"address", "localhost:80"}});
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::get<TcpProbe>(probe->kind).address, "localhost:80");
  EXPECT_EQ(probe->to_json(),
            R"({"kind":"tcp","address":"localhost:80","interval_ms":5000,"timeout_ms":1000,)"
            R"("consecutive_failures_to_red":3})");
  EXPECT_EQ(json::dump(probe->serialize_value()),
            R"({"address":"localhost:80","consecutive_failures_to_red":3,"interval_ms":5000,"kind":"tcp",)"
            R"("timeout_ms":1000})");
  auto by_index = ServiceProbe::from_json(R"({"socket":"/s","kind":2,"consecutive_failures_to_red":0})");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(std::get<OpenRpcSocketProbe>(by_index->kind).socket, "/s");
  EXPECT_EQ(by_index->to_json(),
            R"({"kind":"open_rpc_socket","socket":"/s","interval_ms":5000,"timeout_ms":1000,)"
            R"("consecutive_failures_to_red":0})");
  auto back = ServiceProbe::from_json(by_index->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), by_index->to_json());
}

TEST(ServiceProbe, ReadingErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"{}", "missing field `kind`"},
      {R"({"interval_ms":1,"timeout_ms":2,"consecutive_failures_to_red":3})", "missing field `kind`"},
      {R"({"kind":"tcp","url":"u"})", "missing field `address`"},
      {R"({"kind":"http","url":"u","description":"x"})", "ok"},
      {R"({"kind":"open_rpc_http","url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"Tcp","address":"a"})",
       "unknown variant `Tcp`, expected one of `tcp`, `http`, `open_rpc_socket`, `open_rpc_http`"},
      {R"({"kind":"TCP"})",
       "unknown variant `TCP`, expected one of `tcp`, `http`, `open_rpc_socket`, `open_rpc_http`"},
      {R"({"kind":"tcp","address":"a","interval_ms":null})", "invalid type: null, expected u64"},
      {R"({"kind":"tcp","address":"a","consecutive_failures_to_red":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      // the numbers are read before the tag is resolved
      {R"({"kind":"nope","timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["tcp","a"])", "invalid type: sequence, expected struct ServiceProbe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_result<ServiceProbe>(c.input), c.error) << c.input;
    const std::string text = text_result<ServiceProbe>(c.input);
    EXPECT_EQ(text.substr(0, std::min(text.size(), std::strlen(c.error))), c.error) << c.input;
  }
}

TEST(ServiceProbe, RepeatsFailOnlyInTheTextForm) {
  EXPECT_EQ(text_result<ServiceProbe>(R"({"kind":"tcp","kind":"http","url":"u"})"),
            "duplicate field `kind` at line 1 column 38");
  EXPECT_EQ(text_result<ServiceProbe>(R"({"kind":"tcp","address":"a","address":"b"})"),
            "duplicate field `address` at line 1 column 41");
  EXPECT_EQ(text_result<ServiceProbe>(R"({"kind":"tcp","address":"a","timeout_ms":1,"timeout_ms":2})"),
            "duplicate field `timeout_ms` at line 1 column 57");
  // an RPC request's object keeps the later member
  auto probe = ServiceProbe::from_value(*json::parse_value(R"({"kind":"tcp","kind":"http","url":"u"})"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::get<HttpProbe>(probe->kind).url, "u");
}

TEST(ServiceSpec, NameOnlyReadsWithDefaultsAndStoresNineMembers) {
  auto config = ServiceConfig::from_value({{"context_name", "core"}, {"service", {{"name", "web"}}}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service.restart, RestartPolicy::OnFailure);
  EXPECT_EQ(config->to_json(),
            R"({"context_name":"core","service":{"name":"web","description":"","status":"start",)"
            R"("restart":"on-failure","class":"user","critical":false,"actions":[],)"
            R"("dependencies":{"after":[],"requires":[],"wants":[],"conflicts":[]},"require_ready":false}})");
  EXPECT_EQ(json::dump(config->service.dependencies.serialize_value()),
            R"({"after":[],"conflicts":[],"requires":[],"wants":[]})");
}

TEST(ServiceSpec, ProbeAndSocketsAreWrittenInPlace) {
  auto spec = ServiceSpec::from_value(*json::parse_value(
      R"({"name":"w","sockets":["rpc.sock"],"probe":{"kind":"http","url":"u"},"require_ready":true})"));
  ASSERT_TRUE(spec);
  const auto text = spec->to_json();
  const auto deps = text.find("\"dependencies\""), probe = text.find("\"probe\""),
             sockets = text.find("\"sockets\""), ready = text.find("\"require_ready\"");
  EXPECT_LT(deps, probe);
  EXPECT_LT(probe, sockets);
  EXPECT_LT(sockets, ready);
  auto back = ServiceSpec::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), text);
  auto no_probe = ServiceSpec::from_value(*json::parse_value(R"({"name":"w","probe":null,"sockets":[]})"));
  EXPECT_EQ(no_probe->to_json().find("probe"), std::string::npos);
  EXPECT_EQ(no_probe->to_json().find("sockets"), std::string::npos);
  EXPECT_EQ(value_result<ServiceSpec>(R"(["w"])"), "ok");
}

TEST(ServiceSpec, ReadingErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"{}", "missing field `context_name`"},
      {R"({"context_name":"core"})", "missing field `service`"},
      {R"(["core"])", "invalid length 1, expected struct ServiceConfig with 2 elements"},
      {"[]", "invalid length 0, expected struct ServiceConfig with 2 elements"},
      {R"({"context_name":"c","service":[]})",
       "invalid length 0, expected struct ServiceSpec with 11 elements"},
      {R"({"context_name":"c","service":{"Name":"w"}})", "missing field `name`"},
      {R"({"context_name":"c","service":["w","","stop","never","user",true,[],[],null,[],false,11]})",
       "invalid length 12, expected fewer elements in array"},
      {R"({"context_name":"c","service":["w",1,2,3,4,5,6,7,8,9,10,11]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"context_name":"c","service":{"name":"w","critical":null}})",
       "invalid type: null, expected a boolean"},
      {R"({"context_name":"c","service":{"name":"w","dependencies":null}})",
       "invalid type: null, expected struct DependencyDef"},
      {R"({"context_name":"c","service":{"name":"w","class":"admin"}})",
       "unknown variant `admin`, expected `user` or `system`"},
      {R"({"context_name":"c","service":{"name":"w","probe":{"kind":"tcp"}}})", "missing field `address`"},
      {"5", "invalid type: integer `5`, expected struct ServiceConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_result<ServiceConfig>(c.input), c.error) << c.input;
  EXPECT_EQ(value_result<DependencyDef>("[]"), "ok");
  EXPECT_EQ(value_result<DependencyDef>("true"),
            "invalid type: boolean `true`, expected struct DependencyDef");
  EXPECT_EQ(text_result<ServiceConfig>(R"({"context_name":"c","service":{"name":"w"}},)"),
            "trailing characters at line 1 column 44");
}

TEST(ServiceResults, DependencyStatusesAndChildren) {
  DependencyDef deps;
  deps.requires_ = {"db"};
  deps.after = {"log", "cache"};
  deps.wants = {"x"};
  EXPECT_EQ(json::dump(json::to_value(dependency_statuses(deps))),
            R"([{"dep_type":"requires","name":"db","satisfied":true},)"
            R"({"dep_type":"after","name":"log","satisfied":true},)"
            R"({"dep_type":"after","name":"cache","satisfied":true}])");
  EXPECT_TRUE(dependency_statuses(DependencyDef{}).empty());
  const auto children = child_processes({{7, "web.server"}, {9, "web.worker"}}, {{7, 4096}});
  EXPECT_EQ(
      json::dump(json::to_value(children)),
      R"([{"memory_bytes":4096,"name":"web.server","pid":7},{"memory_bytes":0,"name":"web.worker","pid":9}])");
}

}  // namespace
}  // namespace zelk
