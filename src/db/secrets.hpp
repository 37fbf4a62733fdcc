// The secret store: one value per context and key. Values are stored as given and read back whole
// (NUL bytes included), since job environments and secret.get need the value itself; the file's
// owner-only mode is their protection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <span>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"
#include "records/secret.hpp"

namespace zelk::db {

class SecretsDb {
 public:
  explicit SecretsDb(SharedConn conn) : conn_(std::move(conn)) {}

  Result<std::optional<Secret>, DbError> get(const std::string& context_name, const std::string& key) const;
  // Writes all seven fields; an existing row keeps its created_at. A time of 2^63 or more is
  // refused and nothing is written.
  Result<void, DbError> upsert(const Secret& secret) const { return upsert(std::span(&secret, 1)); }
  // The same for every secret in one transaction: all are written or none.
  Result<void, DbError> upsert(std::span<const Secret> secrets) const;
  // By context and key. An empty context or key sets no condition; "*" in the key matches any run
  // of characters (under LIKE, so "%" and "_" match too and ASCII case is ignored); a secret must
  // carry every tag of the filter.
  Result<std::vector<Secret>, DbError> list(const SecretFilter& filter) const;
  Result<bool, DbError> remove(const std::string& context_name, const std::string& key) const;

 private:
  SharedConn conn_;
};

}  // namespace zelk::db
