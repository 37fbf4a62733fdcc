// A run: a group of jobs started together, with its status and the runs it depends on. The run
// methods build their answers from it member by member; its only text form is the dependency list
// of the deps_json column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"
#include "records/enums.hpp"

namespace zelk {

// The default record is the starting point of every new run.
struct RunRecord {
  std::uint32_t id = 0;  // 0 until the store assigns one
  std::string name;
  std::string context_name = "core";
  std::optional<std::string> service_id;
  std::uint64_t created_at = 0;  // milliseconds since the epoch; 0 in started/finished: not yet
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  RunStatus status = RunStatus::Created;
  std::vector<std::uint32_t> jobs;          // the run's job ids
  std::vector<std::uint32_t> dependencies;  // ids of the runs it depends on
  bool archived = false;
};

// One row of the run list.
struct RunListEntry {
  RunRecord run;
  std::uint32_t job_count = 0;
  std::string action_names;  // the run's action names joined by ","

  // The run.list entry: the run without `jobs` and `archived`, `service_id` null when absent, the
  // status as its stored text, and `action_names` cut at every comma.
  Json to_value() const;
};

Json run_list_to_value(const std::vector<RunListEntry>& entries);

// The deps_json column: one compact JSON array of run ids.
std::string run_deps_to_json(const std::vector<std::uint32_t>& deps);
Result<std::vector<std::uint32_t>, json::Error> run_deps_from_json(std::string_view text);

}  // namespace zelk
