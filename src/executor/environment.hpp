// What a job's process is given besides its command: the variables of its context's secrets and of
// its action, and a service folder cleared of the sockets and readiness marker of a previous run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "json/codec.hpp"
#include "records/secret.hpp"

namespace zelk::executor {

// The longest text a process can be given as one variable (the kernel's limit on one string of
// the environment); expansion stops before the text would outgrow it.
inline constexpr std::size_t kMaxExpandedBytes = 128 * 1024;
// The most bytes that one value's substitutions bring in, consumed or kept: values that refer to
// each other many times over without growing the text stop there.
inline constexpr std::size_t kExpansionBudget = 8 * kMaxExpandedBytes;

// Replaces each "${NAME}" by the daemon's variable NAME (the empty text when it is unset or not
// valid UTF-8), rescanning the result, so that a substituted reference is expanded in turn. A bare
// "$NAME" and an unclosed "${" are left alone. A reference inside the value of a variable of the
// same name, at any depth, is a cycle and stays as it is; values without one are expanded in full,
// within kMaxExpandedBytes and kExpansionBudget, past which the rest stays as it is. The work is
// linear in the bytes read and brought in.
std::string expand_env_vars(std::string_view value);

// The job inputs, ZELK_INPUT_<KEY>: text that a caller typed, passed as given.
bool is_input_variable(std::string_view name);

struct JobEnvironment {
  env::Vars vars;
  // The keys of the context's secrets that no process can be given as a variable (a key that is
  // empty or holds "=" or NUL, or a value that holds NUL), in order: left out, so that the job
  // still starts.
  std::vector<std::string> left_out;
};

// The secrets of the job's own context in the order given, then the action's variables, each
// expanded unless it is an input. Applied in order over the daemon's environment, so a later pair
// wins: an action variable over a secret, both over the daemon's.
JobEnvironment job_environment(const std::vector<Secret>& secrets, std::string_view context_name,
                               const json::StringMap& action_env);

// Removes the service's sockets (names relative to its socket folder, or absolute paths) and its
// readiness marker before a new process of the service starts. Missing files are no error; other
// failures are logged and the rest goes on.
void cleanup_stale_sockets(std::string_view service, const std::vector<std::string>& sockets);

}  // namespace zelk::executor
