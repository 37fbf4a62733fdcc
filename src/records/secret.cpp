#include "records/secret.hpp"

namespace zelk {

using json::field;

const json::Fields<Secret>& Secret::fields() {
  static const json::Fields<Secret> table{
      "Secret",
      field("context_name", &Secret::context_name).required(),
      field("key", &Secret::key).required(),
      field("value", &Secret::value).required(),
      field("description", &Secret::description),
      field("created_at", &Secret::created_at),
      field("updated_at", &Secret::updated_at),
      field("tags", &Secret::tags).omit_if_empty(),
  };
  return table;
}

const json::Fields<SecretFilter>& SecretFilter::fields() {
  static const json::Fields<SecretFilter> table{
      "SecretFilter",
      field("context_name", &SecretFilter::context_name).required(),
      field("key", &SecretFilter::key).required(),
      field("tags", &SecretFilter::tags).required(),
  };
  return table;
}

}  // namespace zelk
