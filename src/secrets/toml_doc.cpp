#include "secrets/toml_doc.hpp"

#include <fmt/format.h>

#include <sstream>

namespace zelk::secrets {

Result<toml::table, std::string> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return unexpected(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                  e.source().begin.column));
  }
}

std::string write_toml(const toml::table& document) {
  // Basic strings only, one line each: the form of the template and of the lines a push appends.
  constexpr auto flags = toml::format_flags::allow_unicode_strings;
  std::ostringstream out;
  out << toml::toml_formatter(document, flags);
  std::string text = std::move(out).str();
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace zelk::secrets
