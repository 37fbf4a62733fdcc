#include "records/job_results.hpp"

namespace zelk {

using json::field;

const json::Fields<JobListResult>& JobListResult::fields() {
  static const json::Fields<JobListResult> table{
      "JobListResult",
      field("jobs", &JobListResult::jobs),
      field("total", &JobListResult::total),
  };
  return table;
}

const json::Fields<JobStats>& JobStats::fields() {
  static const json::Fields<JobStats> table{
      "JobStats",
      field("total", &JobStats::total),
      field("pending", &JobStats::pending),
      field("waiting", &JobStats::waiting),
      field("running", &JobStats::running),
      field("succeeded", &JobStats::succeeded),
      field("failed", &JobStats::failed),
      field("cancelled", &JobStats::cancelled),
      field("retrying", &JobStats::retrying),
  };
  return table;
}

const json::Fields<JobGraphNode>& JobGraphNode::fields() {
  static const json::Fields<JobGraphNode> table{
      "JobGraphNode",
      field("id", &JobGraphNode::id),
      field("name", &JobGraphNode::name).omit_if_empty(),
      field("phase", &JobGraphNode::phase),
  };
  return table;
}

const json::Fields<JobGraphEdge>& JobGraphEdge::fields() {
  static const json::Fields<JobGraphEdge> table{
      "JobGraphEdge",
      field("from_id", &JobGraphEdge::from_id),
      field("to_id", &JobGraphEdge::to_id),
      field("dep_type", &JobGraphEdge::dep_type),
  };
  return table;
}

const json::Fields<JobGraph>& JobGraph::fields() {
  static const json::Fields<JobGraph> table{
      "JobGraph",
      field("nodes", &JobGraph::nodes),
      field("edges", &JobGraph::edges),
  };
  return table;
}

const json::Fields<JobPurgeResult>& JobPurgeResult::fields() {
  static const json::Fields<JobPurgeResult> table{
      "JobPurgeResult",
      field("deleted", &JobPurgeResult::deleted),
      field("would_delete", &JobPurgeResult::would_delete),
      field("dry_run", &JobPurgeResult::dry_run),
  };
  return table;
}

const json::Fields<JobCancelBulkResult>& JobCancelBulkResult::fields() {
  static const json::Fields<JobCancelBulkResult> table{
      "JobCancelBulkResult",
      field("cancelled", &JobCancelBulkResult::cancelled),
      field("already_terminal", &JobCancelBulkResult::already_terminal),
  };
  return table;
}

const json::Fields<JobLogLine>& JobLogLine::fields() {
  static const json::Fields<JobLogLine> table{
      "JobLogLine",
      field("timestamp_ms", &JobLogLine::timestamp_ms),
      field("stream", &JobLogLine::stream),
      field("line", &JobLogLine::line),
  };
  return table;
}

const json::Fields<JobLogAttempt>& JobLogAttempt::fields() {
  static const json::Fields<JobLogAttempt> table{
      "JobLogAttempt",
      field("attempt", &JobLogAttempt::attempt),
      field("lines", &JobLogAttempt::lines),
  };
  return table;
}

const json::Fields<JobLogArchive>& JobLogArchive::fields() {
  static const json::Fields<JobLogArchive> table{
      "JobLogArchive",
      field("job_id", &JobLogArchive::job_id),
      field("attempts", &JobLogArchive::attempts),
  };
  return table;
}

}  // namespace zelk
