#include "records/enums.hpp"

namespace zelk {

std::string_view capitalised_name(ActionDepType type) {
  return type == ActionDepType::After ? "After" : "Requires";
}

JobStatus job_status_from_stored(std::string_view text) { return json::enum_from_stored<JobStatus>(text); }
RunStatus run_status_from_stored(std::string_view text) { return json::enum_from_stored<RunStatus>(text); }

bool is_terminal(JobStatus s) {
  return s == JobStatus::Succeeded || s == JobStatus::Failed || s == JobStatus::Cancelled;
}

}  // namespace zelk
