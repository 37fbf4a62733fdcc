// The built-in catalogue of well-known secret keys, the default secrets file, and the fill that
// makes every catalogue key a row of context "core", taking missing values from the environment.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/secrets.hpp"

namespace zelk::secrets {

struct CatalogueEntry {
  std::string_view env_name;  // the secret's key and the variable the fill reads
  std::string_view description;
  std::vector<std::string_view> categories;  // stored as the secret's tags, in this order
};

// The 50 catalogue entries.
std::span<const CatalogueEntry> catalogue();
const CatalogueEntry* find_catalogue_entry(std::string_view key);

// The default secrets file: four sections, one line per catalogue key in lower case.
extern const std::string_view kSecretsTemplate;

// The string values of every top-level section of a TOML text, keyed by their key in upper case;
// a later section replaces an earlier one's key. Other values are ignored. The error is the TOML
// reader's description.
using FlatSecrets = std::map<std::string, std::string>;
Result<FlatSecrets, std::string> flatten_secrets_toml(std::string_view text);

struct CatalogueCounts {
  std::uint64_t imported = 0;      // values taken from the environment
  std::uint64_t skipped = 0;       // rows that already held a value
  std::uint64_t keys_checked = 0;  // the template's keys
};

// Gives every template key a row in "core": a stored value is kept (its empty description is
// completed from the catalogue), an empty or missing one is filled from the daemon's environment.
// Store errors are absorbed key by key. Blocks on the store; run it on the blocking pool.
CatalogueCounts import_secret_catalogue(const db::SecretsDb& store);

// The start-up fill, logged as "secrets catalogue populated".
void populate_secret_catalogue(const db::SecretsDb& store);

}  // namespace zelk::secrets
