// The kinds a job runs as, chosen by its interpreter first and its terminal flag second.
#pragma once

#include <cstdint>

#include "records/action_spec.hpp"

namespace zelk::executor {

enum class JobKind : std::uint8_t { Process, Terminal, Ai, Mcp };

constexpr JobKind job_kind(const ActionSpec& spec) {
  if (spec.interpreter == Interpreter::Mcp) return JobKind::Mcp;
  if (spec.interpreter == Interpreter::Ai) return JobKind::Ai;
  return spec.tty ? JobKind::Terminal : JobKind::Process;
}

}  // namespace zelk::executor
