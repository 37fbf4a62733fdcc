#include "records/enums.hpp"

#include <gtest/gtest.h>

#include "json/record.hpp"

namespace zelk {
namespace {

// A one-field record to read enumerations through, in both forms.
struct Holder : json::Record<Holder> {
  Interpreter interpreter = Interpreter::Bash;
  static const json::Fields<Holder>& fields() {
    static const json::Fields<Holder> table{"Holder", json::field("interpreter", &Holder::interpreter)};
    return table;
  }
};

std::string read_value(const char* text) {
  auto r = Holder::from_value({{"interpreter", *json::parse_value(text)}});
  return r ? std::string(json::enum_name(r->interpreter)) : r.error().text();
}

TEST(Enums, ValueFormReading) {
  struct Case {
    const char* input;
    const char* result;
  } cases[] = {
      {R"("bash")", "bash"},
      {R"({"sh":null})", "sh"},
      {R"({"bash":1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key"},
      {"0", "invalid type: integer `0`, expected string or map"},
      {R"("Bash")",
       "unknown variant `Bash`, expected one of `bash`, `sh`, `rhai`, `python3`, `bun`, `node`, `nushell`, "
       "`exec`, `ai`, `mcp`"},
      {R"("mcp")", "mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value(c.input), c.result) << c.input;
}

TEST(Enums, TextFormReading) {
  EXPECT_EQ(Holder::from_json(R"({"interpreter":3})").error().text(), "expected value at line 1 column 16");
  EXPECT_EQ(Holder::from_json(R"({"interpreter":{"sh":null}})")->interpreter, Interpreter::Sh);
}

TEST(Enums, ExpectedListsAndStoredTexts) {
  EXPECT_EQ(json::enum_from_name<ServiceClass>("afte").error().message,
            "unknown variant `afte`, expected `user` or `system`");
  EXPECT_EQ(json::enum_from_name<RestartPolicy>("on_failure").error().message,
            "unknown variant `on_failure`, expected one of `always`, `on-failure`, `never`");
  EXPECT_EQ(job_status_from_stored("Running"), JobStatus::Pending);
  EXPECT_EQ(run_status_from_stored("waitingdeps"), RunStatus::Created);
  EXPECT_EQ(run_status_from_stored("waiting_deps"), RunStatus::WaitingDeps);
  EXPECT_EQ(capitalised_name(ActionDepType::After), "After");
}

}  // namespace
}  // namespace zelk
