#include "executor/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.hpp"
#include "support.hpp"

namespace zelk::executor {
namespace {

TEST(ExpandEnvVars, BracedNamesFromTheDaemonsEnvironment) {
  env::set("ZX_HOME", "/home/u");
  env::set("ZX_A", "${ZX_B}");
  env::set("ZX_B", "z");
  env::set("ZX_DOLLAR", "$");
  env::set("ZX_BAD", "\xff");
  env::remove("ZX_NOPE");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"${ZX_HOME}/bin", "/home/u/bin"},
      {"${ZX_NOPE}x", "x"},
      {"$ZX_HOME", "$ZX_HOME"},
      {"a${ZX_B", "a${ZX_B"},
      {"${ZX_A}", "z"},
      {"${ZX_A}-${ZX_B}", "z-z"},
      {"${}", ""},
      {"${ZX_BAD}", ""},
      // A "$" from one value and a "{" after it form a new reference, which the rescan finds.
      {"${ZX_DOLLAR}{ZX_B}", "z"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_vars(c.in), c.out) << c.in;
}

// Only a cycle stops the expansion, where it closes; however many references a value holds, and
// however deep they nest, a value without one is expanded in full.
TEST(ExpandEnvVars, CyclesStayAsTheyAreAndAllElseIsExpanded) {
  env::set("ZX_B", "z");
  env::set("ZX_LOOP", "x${ZX_LOOP}");
  env::set("ZX_PING", "(${ZX_PONG})");
  env::set("ZX_PONG", "[${ZX_PING}|${ZX_B}]");
  env::set("ZX_TWICE", "${ZX_B}${ZX_B}");
  env::set("ZX_BRACE", "{ZX_BRACE}");
  std::string seventy, many;
  for (int i = 0; i < 70; ++i) seventy += "${ZX_B}";
  for (int i = 0; i < 70; ++i) many += "${ZX_TWICE}-";
  std::string many_out;
  for (int i = 0; i < 70; ++i) many_out += "zz-";
  struct Case {
    std::string in, out;
  } cases[] = {
      {seventy, std::string(70, 'z')},
      {many, many_out},
      {"${ZX_LOOP}", "x${ZX_LOOP}"},
      {"${ZX_LOOP}${ZX_LOOP}", "x${ZX_LOOP}x${ZX_LOOP}"},
      {"${ZX_PING}", "([${ZX_PING}|z])"},
      {"${ZX_PONG}", "[(${ZX_PONG})|z]"},
      // The "$" before a value is not part of it, so the reference it forms is no cycle.
      {"$${ZX_BRACE}", "{ZX_BRACE}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_vars(c.in), c.out) << c.in;
}

// Values that double at each step stop before the text outgrows what a process can take.
TEST(ExpandEnvVars, GrowthStopsAtTheLargestVariable) {
  env::set("ZX_G0", "ab");
  for (int i = 1; i <= 20; ++i)
    env::set("ZX_G" + std::to_string(i),
             "${ZX_G" + std::to_string(i - 1) + "}${ZX_G" + std::to_string(i - 1) + "}");
  const auto out = expand_env_vars("${ZX_G20}");
  EXPECT_LE(out.size(), kMaxExpandedBytes);
  EXPECT_GT(out.size(), kMaxExpandedBytes / 2);
  std::string ab;
  for (int i = 0; i < 1024; ++i) ab += "ab";
  EXPECT_EQ(expand_env_vars("${ZX_G10}"), ab);
}

TEST(JobEnvironment, OwnContextSecretsThenExpandedActionVariablesInputsVerbatim) {
  env::set("ZX_TOKEN", "daemon-secret");
  std::vector<Secret> secrets(3);
  secrets[0].context_name = "core";
  secrets[0].key = "API";
  secrets[0].value = "s1";
  secrets[1].context_name = "other";
  secrets[1].key = "LEAK";
  secrets[1].value = "s2";
  secrets[2].context_name = "core";
  secrets[2].key = "SHARED";
  secrets[2].value = "from-secret";
  const json::StringMap action{
      {"SHARED", "from-action"}, {"REF", "${ZX_TOKEN}"}, {"ZELK_INPUT_TEXT", "${ZX_TOKEN}"}};
  const env::Vars expected{{"API", "s1"},
                           {"SHARED", "from-secret"},
                           {"REF", "daemon-secret"},
                           {"SHARED", "from-action"},
                           {"ZELK_INPUT_TEXT", "${ZX_TOKEN}"}};
  EXPECT_EQ(job_environment(secrets, "core", action).vars, expected);
  // The empty context is a context of its own, not every context.
  EXPECT_EQ(job_environment(secrets, "", {}).vars, env::Vars{});
}

// A secret that no process can take as a variable is left out and named; the others still come.
TEST(JobEnvironment, SecretsThatCannotBeVariablesAreLeftOut) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> pairs[] = {{"", "empty key"}, {"A=B", "v"},
                                                       {"N\0UL"s, "v"},   {"VALUE", "a\0b"s},
                                                       {"GOOD", "g"},     {"EMPTY_VALUE", ""}};
  std::vector<Secret> secrets;
  for (const auto& [key, value] : pairs) {
    Secret secret;
    secret.context_name = "core";
    secret.key = key;
    secret.value = value;
    secrets.push_back(std::move(secret));
  }
  const auto built = job_environment(secrets, "core", {{"ACTION", "a"}});
  EXPECT_EQ(built.vars, (env::Vars{{"GOOD", "g"}, {"EMPTY_VALUE", ""}, {"ACTION", "a"}}));
  EXPECT_EQ(built.left_out, (std::vector<std::string>{"", "A=B", "N\0UL"s, "VALUE"}));
}

TEST(CleanupStaleSockets, RemovesTheServicesSocketsAndReadyMarker) {
  testing::TempHome home;
  const auto folder = std::filesystem::path(home.path) / "sockets";
  env::set("ZELK_SOCKET_DIR", folder.string());
  std::filesystem::create_directories(folder / "web");
  const auto absolute = std::filesystem::path(home.path) / "abs.sock";
  for (const auto& p :
       {folder / "web" / "api.sock", folder / "web" / ".ready", absolute, folder / "web" / "keep"})
    std::ofstream(p) << "x";
  cleanup_stale_sockets("web", {"api.sock", "missing.sock", absolute.string()});
  EXPECT_FALSE(std::filesystem::exists(folder / "web" / "api.sock"));
  EXPECT_FALSE(std::filesystem::exists(folder / "web" / ".ready"));
  EXPECT_FALSE(std::filesystem::exists(absolute));
  EXPECT_TRUE(std::filesystem::exists(folder / "web" / "keep"));
  // Nothing left to remove is no failure.
  cleanup_stale_sockets("web", {"api.sock"});
  env::remove("ZELK_SOCKET_DIR");
}

}  // namespace
}  // namespace zelk::executor
