#include "secrets/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"
#include "secrets/toml_doc.hpp"

namespace zelk::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitignore = "secrets.sh\n*.bak\n*.swp\n";

// Replaces `path` by a file of `text` in one rename. The temporary file is created owner-only in
// the repository's .git folder when there is one (same file system, and git never tracks what lies
// there, so one left by a crash cannot be committed), else beside the file.
Result<void, std::string> replace_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  const fs::path git = dir / ".git";
  const fs::path tmp_dir = fs::is_directory(git, ec) ? git : dir;
  std::string tmp = (tmp_dir / ("." + path.filename().string() + ".XXXXXX")).string();
  os::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return unexpected(os_error(errno));
  auto fail = [&](int code) -> Result<void, std::string> {
    ::unlink(tmp.c_str());
    return unexpected(os_error(code));
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

Result<std::string, int> read_file(const fs::path& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return unexpected(EILSEQ);
  return text;
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

Result<void, std::string> make_private_dir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path path(dir);
  if (path.has_parent_path()) ZELK_CHECK(prepare_path(path.parent_path().string(), ::geteuid(), true, true));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(os_error(errno));
  return {};
}

Result<void, std::string> ensure_secrets_toml(const std::string& path) {
  const fs::path file(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (file.has_parent_path()) {
      auto made = make_private_dir(file.parent_path().string());
      if (!made) return unexpected("failed to create dir: " + made.error());
    }
    auto written = replace_file(file, kSecretsTemplate);
    if (!written) return unexpected("failed to write template: " + written.error());
    return {};
  }

  auto text = read_file(file);
  if (!text) return unexpected("failed to read: " + os_error(text.error()));
  auto parsed = parse_toml(*text);
  if (!parsed) return unexpected("failed to parse TOML: " + parsed.error());
  toml::table& document = *parsed;
  const toml::table defaults = *parse_toml(kSecretsTemplate);

  bool changed = false;
  for (const auto& [name, section] : defaults) {
    auto* existing = document.insert(name, toml::table{}).first->second.as_table();
    if (!existing) continue;
    for (const auto& [key, value] : *section.as_table())
      if (existing->insert(key, *value.as_string()).second) changed = true;
  }
  if (changed) {
    auto written = replace_file(file, write_toml(document));
    if (!written) return unexpected("failed to write: " + written.error());
  } else if (::chmod(path.c_str(), 0600) != 0) {
    return unexpected("failed to write: " + os_error(errno));
  }
  return {};
}

Result<std::string, std::string> read_secrets_text(const std::string& path) {
  auto text = read_file(path);
  if (!text) return unexpected("failed to read " + path + ": " + os_error(text.error()));
  return std::move(*text);
}

Result<std::string, std::string> put_secret(std::string text, std::string_view key, std::string_view value) {
  auto parsed = parse_toml(text);
  if (!parsed) return unexpected("failed to parse TOML: " + parsed.error());
  for (auto&& [name, section] : *parsed) {
    auto* table = section.as_table();
    if (!table || table->empty() || !table->contains(key)) continue;
    table->insert_or_assign(key, std::string(value));
    return write_toml(*parsed);
  }
  // A line appended joins the table at the end of the text, which may hold the key already (a
  // sub-table such as "[a.b]", or the document when it has no header): set it there instead.
  if (auto& last = table_at_end(*parsed, text); last.contains(key)) {
    last.insert_or_assign(key, std::string(value));
    return write_toml(*parsed);
  }
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += is_bare_key(key) ? std::string(key) : toml_quote(key);
  text += " = ";
  text += toml_quote(value);
  text += '\n';
  return text;
}

Result<std::uint64_t, std::string> write_secrets(const std::string& path,
                                                 const std::vector<Secret>& secrets) {
  std::vector<const Secret*> order;
  for (const auto& secret : secrets)
    if (!secret.value.empty()) order.push_back(&secret);
  std::stable_partition(order.begin(), order.end(),
                        [](const Secret* s) { return s->context_name != "core"; });
  if (order.empty()) return 0;

  ZELK_TRY(text, read_secrets_text(path));
  for (const Secret* secret : order) {
    auto next = put_secret(std::move(text), to_lower(secret->key), secret->value);
    if (!next) return unexpected(next.error());
    text = std::move(*next);
  }
  // What is committed must read back on every machine: a file that would not parse is not written.
  if (auto reread = parse_toml(text); !reread)
    return unexpected("failed to write " + path + ": the result would not parse: " + reread.error());
  auto written = replace_file(path, text);
  if (!written) return unexpected("failed to write " + path + ": " + written.error());
  return order.size();
}

Result<void, std::string> ensure_gitignore(const std::string& dir) {
  const fs::path path = fs::path(dir) / ".gitignore";
  std::error_code ec;
  if (fs::exists(path, ec)) return {};
  auto written = replace_file(path, kGitignore);
  if (!written) return unexpected("failed to write .gitignore: " + written.error());
  return {};
}

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk::secrets
