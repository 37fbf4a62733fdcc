// The TOML reader and writer as the secrets code uses them; kept inside this folder so that no
// other folder compiles toml++.
#pragma once

#include <toml++/toml.h>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "secrets/catalogue.hpp"

namespace zelk::secrets {

// The document, or the reader's description of the fault and its place.
Result<toml::table, std::string> parse_toml(std::string_view text);
// The writer's form: sections and keys in ascending order, values as basic strings.
std::string write_toml(const toml::table& document);
// The table that a line appended to `text` (the source of `document`) joins: the one whose header
// stands last, or the document itself when no header stands in it. Tables made by dotted keys or
// written inline have no header, so a line after them joins the table around them.
toml::table& table_at_end(toml::table& document, std::string_view text);
// flatten_secrets_toml of a parsed document.
FlatSecrets flatten(const toml::table& document);

}  // namespace zelk::secrets
