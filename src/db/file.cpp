#include "db/file.hpp"

#include <algorithm>
#include <cctype>

#include "base/folders.hpp"

namespace zelk::db {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded as SQLite decodes them: a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size()) {
      const int high = hex_digit(text[k + 1]);
      const int low = hex_digit(text[k + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        k += 2;
        continue;
      }
    }
    out += text[k];
  }
  return out;
}

// What the query part asks for that matters here: a database in memory only ("mode=memory"), and
// the mode of another file for the database's own ("modeof"), which would undo its privacy.
struct Query {
  bool in_memory = false;
  bool mode_of = false;
};
Query read_query(std::string_view query) {
  Query out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string parameter = percent_decoded(query.substr(0, amp));
    out.in_memory |= parameter == "mode=memory";
    out.mode_of |= parameter.substr(0, parameter.find('=')) == "modeof";
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Whether a URI's authority names this machine: none, or "localhost" in any case.
bool local_host(std::string_view authority) {
  constexpr std::string_view kLocal = "localhost";
  return authority.empty() || std::ranges::equal(authority, kLocal, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

sql::DbResult<std::optional<std::string>> named_file(std::string_view path) {
  std::string file;
  if (path.starts_with("file:")) {
    auto rest = path.substr(5);
    rest = rest.substr(0, rest.find('#'));
    const auto query_at = rest.find('?');
    const auto query = query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto authority = rest.substr(0, rest.find('/'));
      if (!local_host(authority))
        return unexpected(DbError::invalid_path("the URI names the host '" + std::string(authority) +
                                                "'; only a local file can hold the database"));
      rest.remove_prefix(authority.size());
    }
    const Query asked = read_query(query);
    if (asked.mode_of)
      return unexpected(
          DbError::invalid_path("the URI parameter 'modeof' would give the database another file's mode"));
    if (asked.in_memory) return std::nullopt;
    file = percent_decoded(rest);
    if (file.find('\0') != std::string::npos)
      return unexpected(DbError::invalid_path("the URI's path holds a NUL character"));
  } else {
    file = std::string(path);
  }
  if (file.empty() || file == ":memory:") return std::nullopt;
  return file;
}

std::string sqlite_name(std::string_view path) {
  std::string name(path);
  if (name.starts_with("file://")) {
    const auto end = name.find_first_of("/?#", 7);
    const auto authority = std::string_view(name).substr(7, end == std::string::npos ? end : end - 7);
    if (local_host(authority)) name.replace(7, authority.size(), authority.empty() ? "" : "localhost");
  }
  return name;
}

sql::DbResult<std::optional<std::string>> database_file(std::string_view path) {
  ZELK_TRY(file, named_file(path));
  if (!file) return std::nullopt;
  // Without a check nothing refuses; a lookup that stops short leaves SQLite to say why.
  return look_up(*file)->path;
}

}  // namespace zelk::db
