#include "scripts/meta_index.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "json/writer.hpp"
#include "scripts/files.hpp"

namespace zelk::scripts {

namespace {
constexpr std::string_view kTarget = "zelk_proc_server::script_scanner";
}  // namespace

std::string format_meta_index(const MetaIndex& index) {
  if (index.empty()) return "[]";
  const auto& fields = MetaEntry::fields();
  std::string out = "[";
  bool first_entry = true;
  for (const auto& named : index) {
    out += first_entry ? "\n  {" : ",\n  {";
    first_entry = false;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      out += k == 0 ? "\n    " : ",\n    ";
      json::write_string(out, fields[k].key());
      out += ": ";
      fields[k].write(out, named.second);
    }
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

Result<MetaIndex, json::Error> parse_meta_index(std::string_view text) {
  ZELK_TRY(entries, MetaEntry::list_from_json(text));
  MetaIndex index;
  for (auto& entry : entries) {
    auto name = entry.name;
    index.insert_or_assign(std::move(name), std::move(entry));
  }
  return index;
}

MetaIndex index_from_text(const std::string& path, std::string_view text) {
  auto index = parse_meta_index(text);
  if (!index) {
    log::warn(kTarget, "script_scanner: failed to parse .meta",
              {{"path", path}, {"error", index.error().text()}});
    return {};
  }
  return std::move(*index);
}

void write_meta_index(const std::string& path, const MetaIndex& index) {
  if (auto written = replace_file(path, format_meta_index(index)); !written)
    log::warn(kTarget, "script_scanner: failed to write .meta",
              {{"path", path}, {"error", os_error(written.error())}});
}

}  // namespace zelk::scripts
