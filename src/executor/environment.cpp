#include "executor/environment.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace zelk::executor {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::supervisor::executor";

// Removes one leftover of a previous run; a missing file is nothing to do, another failure is
// logged. `field` names the path in both events.
void remove_leftover(const std::string& service, const std::string& path, std::string_view field,
                     std::string_view removed, std::string_view failed) {
  const int error = ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (error == 0)
    log::debug(kTarget, removed, {{"service", service}, {field, utf8_lossy(path)}});
  else if (error != ENOENT)
    log::warn(kTarget, failed, {{"service", service}, {field, utf8_lossy(path)}, {"error", os_error(error)}});
}

}  // namespace

std::string expand_env_vars(std::string_view value) {
  std::string text(value);
  // Everything before `from` holds no "${": a rescan from the beginning would find the same one.
  std::size_t from = 0;
  for (std::size_t done = 0; done < kMaxSubstitutions; ++done) {
    const auto open = text.find("${", from);
    if (open == std::string::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string::npos) break;
    auto found = env::get(std::string_view(text).substr(open + 2, close - open - 2));
    std::string replacement = found && is_valid_utf8(*found) ? std::move(*found) : std::string();
    text.replace(open, close - open + 1, replacement);
    // A "$" just before the reference may now form a "${" with the replacement's first character.
    from = open == 0 ? 0 : open - 1;
  }
  return text;
}

bool is_input_variable(std::string_view name) { return name.starts_with("ZELK_INPUT_"); }

env::Vars job_environment(const std::vector<Secret>& secrets, std::string_view context_name,
                          const json::StringMap& action_env) {
  env::Vars vars;
  vars.reserve(secrets.size() + action_env.size());
  for (const auto& secret : secrets)
    if (secret.context_name == context_name) vars.emplace_back(secret.key, secret.value);
  for (const auto& [name, value] : action_env)
    vars.emplace_back(name, is_input_variable(name) ? value : expand_env_vars(value));
  return vars;
}

void cleanup_stale_sockets(std::string_view service, const std::vector<std::string>& sockets) {
  const auto folder = std::filesystem::path(paths::socket_dir()) / service;
  const std::string service_text = utf8_lossy(service);
  // An absolute name replaces the folder when joined.
  for (const auto& name : sockets)
    remove_leftover(service_text, (folder / name).string(), "path", "removed stale socket pre-spawn",
                    "pre-spawn socket cleanup failed");
  remove_leftover(service_text, (folder / ".ready").string(), "ready", "removed stale .ready pre-spawn",
                  "pre-spawn .ready cleanup failed");
}

}  // namespace zelk::executor
