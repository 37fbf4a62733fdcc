#include "db/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zelk::db {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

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

// Whether the query part asks for a database in memory only ("mode=memory").
bool in_memory(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    if (percent_decoded(query.substr(0, amp)) == "mode=memory") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// The path at the end of the chain of symbolic links that starts at `path`; the last one may dangle.
std::string followed(std::string path) {
  namespace fs = std::filesystem;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) break;
    target.resize(static_cast<std::size_t>(n));
    path = (fs::path(path).parent_path() / target).lexically_normal().string();
  }
  return path;
}

}  // namespace

sql::DbResult<std::optional<std::string>> database_file(std::string_view path) {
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
      if (!authority.empty() && authority != "localhost")
        return unexpected(DbError::invalid_path("the URI names the host '" + std::string(authority) +
                                                "'; only a local file can hold the database"));
      rest.remove_prefix(authority.size());
    }
    if (in_memory(query)) return std::nullopt;
    file = percent_decoded(rest);
    if (file.find('\0') != std::string::npos)
      return unexpected(DbError::invalid_path("the URI's path holds a NUL character"));
  } else {
    file = std::string(path);
  }
  if (file.empty() || file == ":memory:") return std::nullopt;
  return followed(std::move(file));
}

}  // namespace zelk::db
