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

// A value that refers to itself would otherwise be expanded without end; what is left after this
// many substitutions stays as it is.
inline constexpr std::size_t kMaxSubstitutions = 64;

// Replaces each "${NAME}" by the daemon's variable NAME (the empty text when it is unset or not
// valid UTF-8), rescanning the result, so that a substituted reference is expanded in turn. A bare
// "$NAME" and an unclosed "${" are left alone.
std::string expand_env_vars(std::string_view value);

// The job inputs, ZELK_INPUT_<KEY>: text that a caller typed, passed as given.
bool is_input_variable(std::string_view name);

// The secrets of the job's own context in the order given, then the action's variables, each
// expanded unless it is an input. Applied in order over the daemon's environment, so a later pair
// wins: an action variable over a secret, both over the daemon's.
env::Vars job_environment(const std::vector<Secret>& secrets, std::string_view context_name,
                          const json::StringMap& action_env);

// Removes the service's sockets (names relative to its socket folder, or absolute paths) and its
// readiness marker before a new process of the service starts. Missing files are no error; other
// failures are logged and the rest goes on.
void cleanup_stale_sockets(std::string_view service, const std::vector<std::string>& sockets);

}  // namespace zelk::executor
