#include "secrets/toml_doc.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

namespace zelk::secrets {

namespace {

// Where a table's header begins, when it has one: its source starts at the "[" that opens a line.
struct HeaderFinder {
  std::vector<std::string_view> lines;
  toml::table* last = nullptr;
  toml::source_position at{};

  bool has_header(const toml::table& table) const {
    const auto& begin = table.source().begin;
    if (table.is_inline() || begin.line == 0 || begin.line > lines.size()) return false;
    const auto line = lines[begin.line - 1];
    const auto first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[' && first + 1 == begin.column;
  }

  // Parents come before their children, so of a header that also made its parents (as "[a.b]"
  // makes "a") the deepest table wins.
  void visit(toml::table& table) {
    if (has_header(table) && (!last || !(table.source().begin < at))) {
      last = &table;
      at = table.source().begin;
    }
    for (auto&& [key, node] : table) {
      if (auto* sub = node.as_table()) visit(*sub);
      if (auto* array = node.as_array())
        for (auto& element : *array)
          if (auto* sub = element.as_table()) visit(*sub);
    }
  }
};

}  // namespace

toml::table& table_at_end(toml::table& document, std::string_view text) {
  HeaderFinder finder;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    finder.lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  finder.visit(document);
  return finder.last ? *finder.last : document;
}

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
