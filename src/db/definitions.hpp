// The action and service stores: one definition per context and name, kept whole as the JSON text
// of its record. What a caller writes is what a later read gives; a row whose text no longer reads
// as the record is absent to get and left out of lists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "db/handle.hpp"
#include "records/action_spec.hpp"
#include "records/service.hpp"

namespace zelk::db {

class ActionsDb {
 public:
  explicit ActionsDb(SharedConn conn) : conn_(std::move(conn)) {}

  // Inserts the action under its name, or replaces its specification and update time.
  Result<void, DbError> upsert(const std::string& context_name, const ActionSpec& action) const;
  Result<std::optional<ActionSpec>, DbError> get(const std::string& context_name,
                                                 const std::string& name) const;
  // By name within the context, or by context and name.
  Result<std::vector<ActionSpec>, DbError> list(const std::optional<std::string>& context_name) const;
  Result<std::vector<std::pair<std::string, ActionSpec>>, DbError> list_with_context(
      const std::optional<std::string>& context_name) const;
  Result<bool, DbError> remove(const std::string& context_name, const std::string& name) const;

 private:
  SharedConn conn_;
};

class ServicesDb {
 public:
  explicit ServicesDb(SharedConn conn) : conn_(std::move(conn)) {}

  // Keyed by the config's context name and its service's name.
  Result<void, DbError> upsert(const ServiceConfig& service) const;
  Result<std::optional<ServiceConfig>, DbError> get(const std::string& context_name,
                                                    const std::string& name) const;
  // By name within the context, or by context and name. A row that cannot be read is left out, and
  // a failure while stepping ends the list with what was read.
  Result<std::vector<ServiceConfig>, DbError> list(const std::optional<std::string>& context_name) const;
  Result<bool, DbError> remove(const std::string& context_name, const std::string& name) const;

 private:
  SharedConn conn_;
};

}  // namespace zelk::db
