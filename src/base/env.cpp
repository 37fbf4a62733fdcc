/*
 * Copies the process's environment into a list on first use, then serves reads and changes from
 * that copy under its mutex. Getters return copies, so no caller keeps a reference into the list
 * after the lock is released. Changes never reach `environ`.
 */
#include "base/env.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"

extern char** environ;

namespace zelk::env {

namespace {

struct Store {
  std::mutex mutex;
  Vars vars;

  Store() {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      // Entries without '=' or with an empty name are dropped; "A=b=c" splits at the first '='
      // into "A" and "b=c".
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }

  // The caller must hold `mutex` and finish with the iterator before unlocking, since another
  // thread's set or remove may invalidate it.
  Vars::iterator find(std::string_view name) {
    return std::find_if(vars.begin(), vars.end(), [&](const auto& kv) { return kv.first == name; });
  }
};

Store& store() {
  static Store instance;
  return instance;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.find(name);
  if (it == s.vars.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> get_utf8(std::string_view name) {
  auto value = get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_set(std::string_view name) {
  auto value = get(name);
  return value && !value->empty();
}

void set(std::string_view name, std::string_view value) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.find(name);
  if (it == s.vars.end())
    s.vars.emplace_back(std::string(name), std::string(value));
  else
    it->second = std::string(value);
}

void remove(std::string_view name) {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.find(name);
  if (it != s.vars.end()) s.vars.erase(it);
}

Vars all() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  return s.vars;
}

}  // namespace zelk::env
