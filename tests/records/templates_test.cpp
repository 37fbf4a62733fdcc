#include "records/templates.hpp"

#include <gtest/gtest.h>

#include "json/node.hpp"

namespace zelk {
namespace {

const Json& context() {
  static const Json ctx = *json::parse_value(R"({"name":"web","port":8080,"cfg":{"dir":"/srv","on":true},)"
                                             R"("list":[1,2],"nested":"{{port}}","ünï":"u"})");
  return ctx;
}

TEST(Templates, Render) {
  struct Case {
    const char* text;
    const char* rendered;
  } cases[] = {
      {"{{name}}", "web"},
      {"{{ name }}", "web"},
      {"{{\tname\t}}", "web"},
      {"{{\u00a0name\u2003}}", "web"},  // Unicode white space is trimmed too
      {"{{port}}", "8080"},
      {"{{cfg.on}}", "true"},
      {"{{list}}", "[1,2]"},
      {"{{cfg}}", R"({"dir":"/srv","on":true})"},
      {"{{cfg.dir}}/bin", "/srv/bin"},
      {"{{ünï}}", "u"},
      {"{{missing}}", "{{missing}}"},
      {"{{cfg.nope}}", "{{cfg.nope}}"},
      {"{{name.x}}", "{{name.x}}"},
      {"{{list.0}}", "{{list.0}}"},
      {"{{}}", "{{}}"},
      {"{{ }}", "{{ }}"},
      {"{{a-b}}", "{{a-b}}"},
      {"{{.name}}", "{{.name}}"},
      {"{{name.}}", "{{name.}}"},
      {"{{{name}}}", "{web}"},
      {"{{ {{name}} }}", "{{ web }}"},
      {"{{name and the rest", "{{name and the rest"},
      {"a {{name}} b {{name", "a web b {{name"},
      {"{{name}}}}", "web}}"},
      {"{{nested}}", "{{port}}"},
      {"plain é 中文 {", "plain é 中文 {"},
  };
  for (const auto& c : cases) EXPECT_EQ(templates::render(c.text, context()), c.rendered) << c.text;
  EXPECT_EQ(templates::render("{{name}}", Json::array({1})), "{{name}}");
  EXPECT_EQ(templates::render("{{name}}", Json("web")), "{{name}}");
}

TEST(Templates, RenderEnv) {
  json::StringMap env{{"A", "{{name}}:{{port}}"}, {"B", "plain"}};
  templates::render_env(env, context());
  EXPECT_EQ(env["A"], "web:8080");
  EXPECT_EQ(env["B"], "plain");
}

}  // namespace
}  // namespace zelk
