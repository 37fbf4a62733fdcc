// A secret: a value kept under a key within a context, and the filter of secret lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace zelk {

// The context has no default here: it is required like the key and the value.
struct Secret : json::Record<Secret> {
  std::string context_name;
  std::string key;  // also the environment variable that jobs receive it under
  std::string value;
  std::string description;
  std::uint64_t created_at = 0;  // seconds since the epoch; 0: not set
  std::uint64_t updated_at = 0;
  std::vector<std::string> tags;

  static const json::Fields<Secret>& fields();
};

// Only read. Empty members set no condition; `key` may hold "*" for any run of characters, and a
// secret must carry every tag of `tags`.
struct SecretFilter : json::Record<SecretFilter> {
  std::string context_name;
  std::string key;
  std::vector<std::string> tags;

  static const json::Fields<SecretFilter>& fields();
};

}  // namespace zelk
