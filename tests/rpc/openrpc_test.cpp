#include "rpc/openrpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "json/node.hpp"
#include "rpc/dispatch.hpp"

namespace zelk::rpc {
namespace {

// The documented methods, in document order.
const std::vector<std::string> kMethods{
    "rpc.discover",
    "system.ping",
    "system.shutdown",
    "system.reboot",
    "system.prepare_restart",
    "system.stats",
    "system.wipe_all",
    "action.set",
    "action.get",
    "action.list",
    "action.delete",
    "service.set",
    "service.get",
    "service.delete",
    "service.list",
    "service.list_full",
    "service.start",
    "service.stop",
    "service.restart",
    "service.kill",
    "service.status",
    "service.status_full",
    "service.stats",
    "service.children",
    "service.is_running",
    "service.why",
    "service.tree",
    "service.start_all",
    "service.stop_all",
    "service.reset_failed",
    "job.create",
    "job.get",
    "job.delete",
    "job.list",
    "job.cancel",
    "job.retry",
    "job.status",
    "job.is_running",
    "job.elapsed_ms",
    "job.attempts",
    "job.stats",
    "job.process_stats",
    "job.graph",
    "job.graph_for",
    "job.why_waiting",
    "job.cancel_bulk",
    "job.purge",
    "job.logs",
    "job.logs_attempt",
    "job.log_archive",
    "secret.set",
    "secret.get",
    "secret.list",
    "secret.delete",
    "secret.init",
    "secret.pull",
    "secret.push",
    "log.query",
    "log.count",
    "logs.get",
    "logs.tail",
    "logs.filter",
    "logs.sources",
    "run.create",
    "run.get",
    "run.update",
    "run.delete",
    "run.list",
    "run.add_job",
    "run.get_jobs",
    "run.create_with_jobs",
    "logs.insert",
    "logs.insert_batch",
    "logs.count",
    "logs.delete_by_src",
    "logs.delete_older_than",
    "schedule.list",
    "schedule.status",
    "quick_service.set",
    "quick_service.get",
    "quick_service.list",
    "quick_service.delete",
    "quick_service.start",
    "quick_service.stop",
    "quick_service.status",
    "script.scan",
    "script.list",
    "script.get",
    "script.set",
    "script.delete",
    "script.run",
    "debug.state",
    "debug.process_tree",
};

const std::set<std::string> kSchemas{
    "ActionDep",         "ActionSpec",    "AiConfig",
    "ChildrenResponse",  "DependencyDef", "HealthCheck",
    "HealthCheckPolicy", "Job",           "JobCancelBulkResult",
    "JobCreateResult",   "JobFilter",     "JobGraph",
    "JobGraphEdge",      "JobGraphNode",  "JobListResult",
    "JobLogArchive",     "JobLogLine",    "JobPurgeResult",
    "JobStats",          "JobSummary",    "KillOther",
    "LogBatchEntry",     "LogFilter",     "LogLine",
    "OkResponse",        "PingResponse",  "PrepareRestartResult",
    "QuickServiceInfo",  "RetryPolicy",   "RunListResult",
    "RunRecord",         "ScheduleInfo",  "ScheduleStatus",
    "SchedulePolicy",    "Secret",        "SecretFilter",
    "ServiceConfig",     "ServiceSpec",   "ServiceStats",
    "ServiceStatus",     "SystemStats",   "WhyBlocked",
};

// Methods the dispatcher answers that the document leaves out.
const std::set<std::string> kUndocumented{"ping", "logs.sources_children"};

Json document() {
  auto parsed = json::parse_value(openrpc_text());
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed ? *parsed : Json();
}

std::set<std::string> keys(const Json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Checks one schema and every schema inside it, with `where` naming it in failures.
void check_schema(const Json& schema, const Json& components, const std::string& where) {
  static const std::set<std::string> kMembers{
      "type",     "$ref",        "default", "enum", "items", "properties", "additionalProperties",
      "required", "description", "minimum"};
  static const std::set<std::string> kTypes{"string", "integer", "number", "boolean", "object", "array"};
  static const std::string kPrefix = "#/components/schemas/";

  ASSERT_TRUE(schema.is_object()) << where;
  for (const auto& key : keys(schema)) EXPECT_TRUE(kMembers.contains(key)) << where << ": " << key;
  EXPECT_NE(schema.contains("type"), schema.contains("$ref")) << where;
  if (schema.contains("type")) {
    EXPECT_TRUE(kTypes.contains(schema["type"].get<std::string>())) << where;
  }
  if (schema.contains("$ref")) {
    const auto ref = schema["$ref"].get<std::string>();
    ASSERT_TRUE(ref.starts_with(kPrefix)) << where << ": " << ref;
    EXPECT_TRUE(components.contains(ref.substr(kPrefix.size()))) << where << ": " << ref;
  }
  if (schema.contains("items")) check_schema(schema["items"], components, where + ".items");
  if (schema.contains("properties")) {
    for (const auto& [name, member] : schema["properties"].items())
      check_schema(member, components, where + "." + name);
    for (const auto& name : schema.value("required", Json::array()))
      EXPECT_TRUE(schema["properties"].contains(name)) << where << ": required " << name;
  }
  if (schema.contains("additionalProperties") && !schema["additionalProperties"].is_boolean())
    check_schema(schema["additionalProperties"], components, where + ".*");
}

TEST(OpenRpc, DescribesEveryMethodAndSchemaOnce) {
  const Json doc = document();
  EXPECT_EQ(keys(doc), (std::set<std::string>{"components", "info", "methods", "openrpc"}));
  EXPECT_EQ(doc["openrpc"], "1.2.6");
  EXPECT_EQ(doc["info"]["title"], "ZelkProc RPC API");
  EXPECT_EQ(doc["info"]["version"], "0.4.0");

  std::vector<std::string> names;
  for (const auto& method : doc["methods"]) names.push_back(method["name"].get<std::string>());
  EXPECT_EQ(names, kMethods);

  EXPECT_EQ(keys(doc["components"]), std::set<std::string>{"schemas"});
  EXPECT_EQ(keys(doc["components"]["schemas"]), kSchemas);
}

TEST(OpenRpc, MethodsAndSchemasAreWellFormedAndEveryRefResolves) {
  const Json doc = document();
  const Json& components = doc["components"]["schemas"];
  static const std::set<std::string> kParamMembers{"name", "schema", "required", "summary", "description"};
  int required = 0, not_required = 0, unmarked = 0;
  for (const auto& method : doc["methods"]) {
    const auto name = method["name"].get<std::string>();
    EXPECT_EQ(keys(method), (std::set<std::string>{"name", "params", "result", "summary"})) << name;
    EXPECT_FALSE(method["summary"].get<std::string>().empty()) << name;
    ASSERT_TRUE(method["params"].is_array()) << name;
    for (const auto& param : method["params"]) {
      const auto where = name + "(" + param.value("name", "") + ")";
      for (const auto& key : keys(param)) EXPECT_TRUE(kParamMembers.contains(key)) << where << ": " << key;
      if (!param.contains("required"))
        ++unmarked;
      else if (param["required"] == true)
        ++required;
      else if (param["required"] == false)
        ++not_required;
      else
        ADD_FAILURE() << where << ": required is not a boolean";
      check_schema(param["schema"], components, where);
    }
    EXPECT_EQ(keys(method["result"]), (std::set<std::string>{"name", "schema"})) << name;
    check_schema(method["result"]["schema"], components, name + " result");
  }
  EXPECT_EQ(required, 64);
  EXPECT_EQ(not_required, 6);
  EXPECT_EQ(unmarked, 77);
  for (const auto& [name, schema] : components.items()) check_schema(schema, components, name);
}

// The document and the method table name the same methods, apart from the two names the table
// answers and the document leaves out.
TEST(OpenRpc, DocumentsExactlyTheMethodsOfTheTable) {
  const Json doc = document();
  std::set<std::string> documented;
  for (const auto& method : doc["methods"]) documented.insert(method["name"].get<std::string>());
  std::set<std::string> table;
  for (const auto& method : methods().all()) table.insert(std::string(method.name));
  EXPECT_EQ(table.size(), 95u);
  for (const auto& name : kUndocumented) {
    EXPECT_FALSE(documented.contains(name)) << name;
    EXPECT_TRUE(table.erase(name)) << name;
  }
  EXPECT_EQ(table, documented);
}

}  // namespace
}  // namespace zelk::rpc
