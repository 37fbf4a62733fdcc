// The plain enumerations of the records, each with its JSON names in declared order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace zelk {

enum class Interpreter : std::uint8_t { Bash, Sh, Rhai, Python3, Bun, Node, Nushell, Exec, Ai, Mcp };
enum class ActionDepType : std::uint8_t { After, Requires };
enum class JobStatus : std::uint8_t { Pending, Waiting, Running, Succeeded, Failed, Cancelled, Retrying };
enum class RunStatus : std::uint8_t { Created, WaitingDeps, Starting, Running, Ok, Error, Halted };
enum class ServiceWantedStatus : std::uint8_t { Start, Stop, Ignore, Spec };
enum class RestartPolicy : std::uint8_t { Always, OnFailure, Never };
enum class ServiceClass : std::uint8_t { User, System };
enum class JobLogStream : std::uint8_t { Stdout, Stderr };

}  // namespace zelk

namespace zelk::json {

template <>
struct EnumNames<Interpreter> {
  static constexpr std::array<std::string_view, 10> names{"bash", "sh",      "rhai", "python3", "bun",
                                                          "node", "nushell", "exec", "ai",      "mcp"};
};
template <>
struct EnumNames<ActionDepType> {
  static constexpr std::array<std::string_view, 2> names{"after", "requires"};
};
template <>
struct EnumNames<JobStatus> {
  static constexpr std::array<std::string_view, 7> names{"pending", "waiting",   "running", "succeeded",
                                                         "failed",  "cancelled", "retrying"};
};
template <>
struct EnumNames<RunStatus> {
  static constexpr std::array<std::string_view, 7> names{"created", "waiting_deps", "starting", "running",
                                                         "ok",      "error",        "halted"};
};
template <>
struct EnumNames<ServiceWantedStatus> {
  static constexpr std::array<std::string_view, 4> names{"start", "stop", "ignore", "spec"};
};
template <>
struct EnumNames<RestartPolicy> {
  static constexpr std::array<std::string_view, 3> names{"always", "on-failure", "never"};
};
template <>
struct EnumNames<ServiceClass> {
  static constexpr std::array<std::string_view, 2> names{"user", "system"};
};
template <>
struct EnumNames<JobLogStream> {
  static constexpr std::array<std::string_view, 2> names{"stdout", "stderr"};
};

}  // namespace zelk::json

namespace zelk {

// "After" or "Requires": how job graph results name a dependency kind.
std::string_view capitalised_name(ActionDepType type);

// The stored texts of the phase and run status columns; the JSON names for phases too.
inline std::string_view stored_text(JobStatus s) { return json::enum_name(s); }
inline std::string_view stored_text(RunStatus s) { return json::enum_name(s); }
JobStatus job_status_from_stored(std::string_view text);
RunStatus run_status_from_stored(std::string_view text);

// "succeeded", "failed" and "cancelled".
bool is_terminal(JobStatus s);

}  // namespace zelk
