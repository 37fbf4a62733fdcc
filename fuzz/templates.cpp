// Placeholder rendering of a job's texts from its inputs. The input is the inputs as JSON, a NUL
// byte, then the text; inputs that do not read leave an empty context.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/node.hpp"
#include "records/templates.hpp"

using zelk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const auto inputs_text = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const auto text = nul == std::string_view::npos ? input : input.substr(nul + 1);
  auto inputs = zelk::json::parse_value(inputs_text);
  const zelk::Json context = inputs ? std::move(*inputs) : zelk::Json::object();

  const std::string rendered = zelk::templates::render(text, context);
  if (text.find("{{") == std::string_view::npos) require(rendered == text, "text without placeholders stays");
  require(zelk::templates::render(text, zelk::Json::object()) == text, "no inputs, no change");

  zelk::json::StringMap env{{"A", std::string(text)}, {"B", std::string(inputs_text)}};
  zelk::templates::render_env(env, context);
  require(env.at("A") == rendered, "a variable renders as the text does");
  return 0;
}
