#include "records/templates.hpp"

#include <unictype.h>
#include <unistr.h>

#include "base/text.hpp"
#include "json/writer.hpp"

namespace zelk::templates {

namespace {

bool is_path_char(ucs4_t c) {
  return c == '.' || c == '_' || uc_is_property_alphabetic(c) || uc_is_general_category(c, UC_CATEGORY_N);
}

bool is_valid_path(std::string_view path) {
  if (path.empty()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(path.data());
  for (std::size_t i = 0; i < path.size();) {
    ucs4_t c = 0;
    const int len = u8_mbtouc(&c, p + i, path.size() - i);
    if (c == 0xFFFD || !is_path_char(c)) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// The value that the path names, or null when a part is empty or names no member.
const Json* lookup(std::string_view path, const Json& context) {
  const Json* current = &context;
  while (true) {
    const auto dot = path.find('.');
    const auto part = path.substr(0, dot);
    if (part.empty() || !current->is_object()) return nullptr;
    const auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string render(std::string_view text, const Json& context) {
  std::string out;
  out.reserve(text.size());
  // The first "}}" at or after the last position searched from; a later placeholder that starts
  // before it ends there too, so each part of the text is searched once.
  std::size_t close = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {  // copy the run up to the next brace
      const auto brace = std::min(text.find('{', i), text.size());
      out.append(text.substr(i, brace - i));
      i = brace;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i++];
      continue;
    }
    if (close < i + 2) close = text.find("}}", i + 2);
    if (close == std::string_view::npos) break;  // no placeholder can end: the rest stays as written
    const auto path = trim(text.substr(i + 2, close - i - 2));
    const Json* value = is_valid_path(path) ? lookup(path, context) : nullptr;
    if (!value) {
      out += '{';  // the next brace may start a placeholder of its own
      ++i;
      continue;
    }
    if (value->is_string())
      out += value->get_ref<const std::string&>();
    else
      json::write(out, *value);
    i = close + 2;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

void render_env(json::StringMap& env, const Json& context) {
  for (auto& [name, value] : env) value = render(value, context);
}

}  // namespace zelk::templates
