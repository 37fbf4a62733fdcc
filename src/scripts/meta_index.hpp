// The ".meta" index file of a scanned folder: what the previous scan saw there, one entry per
// script file or sub-folder, keyed by name. The file is a pretty-printed JSON array of entries.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "records/script_index.hpp"

namespace zelk::scripts {

inline constexpr std::string_view kMetaName = ".meta";
// The folder at the root of the scripts folder that keeps the indexes of folders linked in from
// outside it, which the scanner may not write into.
inline constexpr std::string_view kLinkedIndexesName = ".meta.linked";

using MetaIndex = std::map<std::string, MetaEntry>;

// The index in its file form: each element and member on its own line, indented by two spaces per
// level, members in declared order; "[]" when empty; no final newline.
std::string format_meta_index(const MetaIndex& index);

// The entries of an index file's text, keyed by name (a later entry with the same name wins).
Result<MetaIndex, json::Error> parse_meta_index(std::string_view text);

// The index of a file's text read from `path`: empty when it cannot be parsed, which is logged.
MetaIndex index_from_text(const std::string& path, std::string_view text);

// Replaces the file at `path` with the index in one step; a failure is logged.
void write_meta_index(const std::string& path, const MetaIndex& index);

}  // namespace zelk::scripts
