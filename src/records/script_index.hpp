// The entries of a scanned scripts folder's ".meta" index file: one JSON array of entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace zelk {

// Every member is required.
struct MetaEntry : json::Record<MetaEntry> {
  std::string name;
  std::string kind;
  std::string rel_path;
  std::string hash;
  std::string action_name;

  // The whole content of an index file; the first entry that fails fails the whole list.
  static Result<std::vector<MetaEntry>, json::Error> list_from_json(std::string_view text);
  static const json::Fields<MetaEntry>& fields();
};

}  // namespace zelk
