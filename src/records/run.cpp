#include "records/run.hpp"

#include "json/codec.hpp"

namespace zelk {

Json RunListEntry::to_value() const {
  Json names = Json::array();
  if (!action_names.empty()) {
    std::string_view rest = action_names;
    for (auto comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
      names.push_back(std::string(rest.substr(0, comma)));
      rest.remove_prefix(comma + 1);
    }
    names.push_back(std::string(rest));
  }
  return Json{
      {"action_names", std::move(names)},
      {"context_name", run.context_name},
      {"created_at", run.created_at},
      {"dependencies", run.dependencies},
      {"finished_at", run.finished_at},
      {"id", run.id},
      {"job_count", job_count},
      {"name", run.name},
      {"service_id", run.service_id ? Json(*run.service_id) : Json(nullptr)},
      {"started_at", run.started_at},
      {"status", std::string(stored_text(run.status))},
  };
}

Json run_list_to_value(const std::vector<RunListEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(entry.to_value());
  return out;
}

std::string run_deps_to_json(const std::vector<std::uint32_t>& deps) { return json::to_json(deps); }

Result<std::vector<std::uint32_t>, json::Error> run_deps_from_json(std::string_view text) {
  return json::read_json<std::vector<std::uint32_t>>(text);
}

}  // namespace zelk
