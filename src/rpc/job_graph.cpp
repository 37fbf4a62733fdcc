#include "rpc/job_graph.hpp"

#include <optional>

#include "base/text.hpp"
#include "records/job_results.hpp"
#include "rpc/job.hpp"

namespace zelk::rpc {

namespace {

// The job that a dependency names, when its action is a job id.
std::optional<std::uint32_t> dependency_job(const ActionDep& dep) {
  return parse_unsigned<std::uint32_t>(dep.action);
}

JobGraphEdge edge(std::uint32_t from, const Job& to, const ActionDep& dep) {
  JobGraphEdge e;
  e.from_id = from;
  e.to_id = to.id;
  e.dep_type = capitalised_name(dep.dep_type);
  return e;
}

JobGraphNode node(const Job& job) {
  JobGraphNode n;
  n.id = job.id;
  n.name = job.action;
  n.phase = job.phase;
  return n;
}

// Calls `visit(dependency, its job)` for every dependency of `job` on a job that exists, in
// order; a lookup that fails drops that dependency.
template <class Visit>
void for_each_dependency_job(const db::Db& db, const Job& job, Visit visit) {
  for (const auto& dep : job.spec.depends_on) {
    const auto id = dependency_job(dep);
    if (!id) continue;
    auto found = db.jobs.get(*id);
    if (found && *found) visit(dep, **found);
  }
}

}  // namespace

RpcResult handle_job_graph(const Params&, AppState& app) {
  JobGraph graph;
  // A failed listing or lookup only makes the graph smaller.
  auto page = app.db->jobs.list(JobFilter{});
  if (!page) return to_result(graph);
  for (const auto& summary : page->jobs) {
    JobGraphNode n;
    n.id = summary.id;
    n.name = summary.name;
    n.phase = summary.phase;
    graph.nodes.push_back(std::move(n));
  }
  for (const auto& summary : page->jobs) {
    auto job = app.db->jobs.get(summary.id);
    if (!job || !*job) continue;
    for (const auto& dep : (*job)->spec.depends_on)
      if (const auto from = dependency_job(dep)) graph.edges.push_back(edge(*from, **job, dep));
  }
  return to_result(graph);
}

RpcResult handle_job_graph_for(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  JobGraph graph;
  graph.nodes.push_back(node(job));
  for_each_dependency_job(*app.db, job, [&](const ActionDep& dep, const Job& from) {
    graph.nodes.push_back(node(from));
    graph.edges.push_back(edge(from.id, job, dep));
  });
  return to_result(graph);
}

RpcResult handle_job_why_waiting(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  std::vector<JobGraphEdge> open;
  for_each_dependency_job(*app.db, job, [&](const ActionDep& dep, const Job& from) {
    if (!is_terminal(from.phase)) open.push_back(edge(from.id, job, dep));
  });
  return edges_to_value(open);
}

}  // namespace zelk::rpc
