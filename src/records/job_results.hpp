// The results of the job methods: a page of jobs, counts by phase, the dependency graph, purge and
// bulk-cancel tallies, and captured output by attempt. Only written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/enums.hpp"
#include "records/job.hpp"

namespace zelk {

struct JobListResult : json::Record<JobListResult> {
  std::vector<JobSummary> jobs;  // one page
  std::uint64_t total = 0;       // every job that the conditions match

  static const json::Fields<JobListResult>& fields();
};

struct JobStats : json::Record<JobStats> {
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::uint64_t waiting = 0;
  std::uint64_t running = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t retrying = 0;

  static const json::Fields<JobStats>& fields();
};

struct JobGraphNode : json::Record<JobGraphNode> {
  std::uint32_t id = 0;
  std::optional<std::string> name;
  JobStatus phase = JobStatus::Pending;

  static const json::Fields<JobGraphNode>& fields();
};

struct JobGraphEdge : json::Record<JobGraphEdge> {
  std::uint32_t from_id = 0;  // the job depended on
  std::uint32_t to_id = 0;    // the job that depends on it
  std::string dep_type;       // capitalised_name() of the kind: "After" or "Requires"

  static const json::Fields<JobGraphEdge>& fields();
};

struct JobGraph : json::Record<JobGraph> {
  std::vector<JobGraphNode> nodes;
  std::vector<JobGraphEdge> edges;

  static const json::Fields<JobGraph>& fields();
};

struct JobPurgeResult : json::Record<JobPurgeResult> {
  std::uint64_t deleted = 0;
  std::uint64_t would_delete = 0;
  bool dry_run = false;

  static const json::Fields<JobPurgeResult>& fields();
};

struct JobCancelBulkResult : json::Record<JobCancelBulkResult> {
  std::uint64_t cancelled = 0;
  std::uint64_t already_terminal = 0;

  static const json::Fields<JobCancelBulkResult>& fields();
};

struct JobLogLine : json::Record<JobLogLine> {
  std::uint64_t timestamp_ms = 0;
  JobLogStream stream = JobLogStream::Stdout;
  std::string line;

  static const json::Fields<JobLogLine>& fields();
};

struct JobLogAttempt : json::Record<JobLogAttempt> {
  std::uint32_t attempt = 0;
  std::vector<JobLogLine> lines;

  static const json::Fields<JobLogAttempt>& fields();
};

struct JobLogArchive : json::Record<JobLogArchive> {
  std::uint32_t job_id = 0;
  std::vector<JobLogAttempt> attempts;

  static const json::Fields<JobLogArchive>& fields();
};

// A list of edges as a JSON array of edge objects (job.why_waiting).
inline Json edges_to_value(const std::vector<JobGraphEdge>& edges) { return json::to_value(edges); }

}  // namespace zelk
