#include "rpc/debug.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "json/codec.hpp"

namespace zelk::rpc {

RpcResult handle_debug_state(const Params&, AppState& app) {
  const auto services = app.db->services.list(std::nullopt).value_or(std::vector<ServiceConfig>{});
  const auto stats = app.db->jobs.stats();
  std::string out = fmt::format("db_path: {}\nservices: {}\n", utf8_lossy(app.db->path), services.size());
  for (const auto& config : services)
    out += fmt::format("  {} [{}] actions={}\n", config.service.name, config.context_name,
                       config.service.actions.size());
  if (stats)
    out += fmt::format("jobs: total={} running={} pending={} succeeded={} failed={}\n", stats->total,
                       stats->running, stats->pending, stats->succeeded, stats->failed);
  return Json{{"output", std::move(out)}};
}

RpcResult handle_debug_process_tree(const Params& params, AppState& app) {
  JobFilter filter;
  if (auto name = params.string("name"); name && !name->empty()) filter.service_id = std::move(*name);
  filter.limit = 100;
  std::string out;
  if (auto listed = app.db->jobs.list(filter))
    for (const auto& summary : listed->jobs) {
      auto job = app.db->jobs.get(summary.id);
      if (!job || !*job) continue;
      const Job& j = **job;
      out += fmt::format("job:{} [{}] phase={} pid={} action={}\n", j.id, j.context_name,
                         json::enum_name(j.phase), j.pid.value_or(0), j.action);
    }
  if (out.empty()) out = "(no jobs found)";
  return Json{{"output", std::move(out)}};
}

}  // namespace zelk::rpc
