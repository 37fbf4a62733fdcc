#include "records/script_index.hpp"

namespace zelk {

using json::field;

Result<std::vector<MetaEntry>, json::Error> MetaEntry::list_from_json(std::string_view text) {
  return json::read_json<std::vector<MetaEntry>>(text);
}

const json::Fields<MetaEntry>& MetaEntry::fields() {
  static const json::Fields<MetaEntry> table{
      "MetaEntry",
      field("name", &MetaEntry::name).required(),
      field("kind", &MetaEntry::kind).required(),
      field("rel_path", &MetaEntry::rel_path).required(),
      field("hash", &MetaEntry::hash).required(),
      field("action_name", &MetaEntry::action_name).required(),
  };
  return table;
}

}  // namespace zelk
