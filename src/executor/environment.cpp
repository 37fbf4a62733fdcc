#include "executor/environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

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
  // The text is `out`, which holds nothing more to expand, followed by `rest` stored back to
  // front, so that taking a reference from its front and putting a value there costs their length
  // only. A position in the text is the same whichever of the two holds it.
  std::string out;
  std::string rest(value.rbegin(), value.rend());
  // The substituted values that enclose the scan, outermost first: where each starts in the text,
  // and where it ends, as the number of characters of `rest` that come after it.
  struct Region {
    std::string name;
    std::size_t start;
    std::size_t after;
  };
  std::vector<Region> path;
  std::map<std::string, std::string, std::less<>> values;  // each variable is read once
  std::size_t budget = kExpansionBudget;
  const auto finish = [&] { return std::move(out.append(rest.rbegin(), rest.rend())); };
  while (true) {
    while (rest.size() >= 2 && !(rest.back() == '$' && rest[rest.size() - 2] == '{')) {
      out.push_back(rest.back());
      rest.pop_back();
    }
    if (rest.size() < 2) return finish();
    const auto close = rest.rfind('}', rest.size() - 3);
    if (close == std::string::npos) return finish();
    const std::size_t open = out.size();
    // A reference that reaches out of a value, at either end, is not part of that value.
    while (!path.empty() && (path.back().start > open || close < path.back().after)) path.pop_back();
    std::string name(rest.rbegin() + 2, rest.rend() - static_cast<std::ptrdiff_t>(close + 1));
    if (std::any_of(path.begin(), path.end(), [&](const Region& r) { return r.name == name; })) {
      out.append("${").append(name).push_back('}');  // a cycle: the reference stays as it is
      rest.resize(close);
      continue;
    }
    auto known = values.find(name);
    if (known == values.end()) {
      auto found = env::get(name);
      known = values.emplace(name, found && is_valid_utf8(*found) ? std::move(*found) : std::string()).first;
    }
    const std::string& replacement = known->second;
    const std::size_t size = out.size() + close + replacement.size();
    if (size > kMaxExpandedBytes || replacement.size() > budget) return finish();
    budget -= replacement.size();
    rest.resize(close);
    rest.append(replacement.rbegin(), replacement.rend());
    path.push_back({std::move(name), open, close});
    // A "$" just before the reference may now form a "${" with the replacement's first character.
    if (!out.empty() && out.back() == '$') {
      rest.push_back('$');
      out.pop_back();
    }
  }
}

bool is_input_variable(std::string_view name) { return name.starts_with("ZELK_INPUT_"); }

JobEnvironment job_environment(const std::vector<Secret>& secrets, std::string_view context_name,
                               const json::StringMap& action_env) {
  JobEnvironment out;
  out.vars.reserve(secrets.size() + action_env.size());
  for (const auto& secret : secrets) {
    if (secret.context_name != context_name) continue;
    const bool variable = !secret.key.empty() &&
                          secret.key.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
                          !has_nul(secret.value);
    if (variable)
      out.vars.emplace_back(secret.key, secret.value);
    else
      out.left_out.push_back(secret.key);
  }
  for (const auto& [name, value] : action_env)
    out.vars.emplace_back(name, is_input_variable(name) ? value : expand_env_vars(value));
  return out;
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
