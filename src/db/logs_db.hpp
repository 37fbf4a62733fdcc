// The job-log handle of the database: the log store's records, queries, counts and deletions,
// with the store's errors as database errors carrying their text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/error.hpp"
#include "logs/logger.hpp"
#include "logs/record.hpp"
#include "records/log_records.hpp"

namespace zelk::db {

class LogsDb {
 public:
  explicit LogsDb(std::shared_ptr<logs::Logger> logger) : logger_(std::move(logger)) {}

  // Both always succeed with log ids of 0: what the store refuses it only counts.
  Result<std::uint64_t, DbError> insert(const logs::LogBatchEntry& record) const;
  Result<std::vector<std::uint64_t>, DbError> insert_batch(std::vector<logs::LogBatchEntry> records) const;

  // Every source, ascending.
  Result<std::vector<std::string>, DbError> sources() const;
  // The sources under `prefix`, each cut to one part more than the prefix has; no duplicates.
  Result<std::vector<std::string>, DbError> source_children(std::string_view prefix) const;

  // The matching records newest first, paged by the filter's offset and limit.
  Result<std::vector<logs::LogBatchEntry>, DbError> query(const LogFilter& filter) const;
  Result<std::uint64_t, DbError> count(const LogFilter& filter) const;

  // Every day file of the sources under the pattern without its trailing "*"; files removed.
  Result<std::uint64_t, DbError> delete_by_src(std::string_view pattern) const;
  // Every day file of the sources whose last part is one of the ids (and those below them);
  // files removed.
  Result<std::uint64_t, DbError> delete_for_jobs(const std::vector<std::uint32_t>& job_ids) const;
  // The day files dated on or before the cutoff's UTC day; files plus lines removed.
  Result<std::uint64_t, DbError> delete_older_than(std::uint32_t cutoff) const;

  const std::shared_ptr<logs::Logger>& logger() const { return logger_; }

 private:
  Result<std::vector<logs::LogBatchEntry>, DbError> fetch(const LogFilter& filter) const;

  std::shared_ptr<logs::Logger> logger_;
};

}  // namespace zelk::db
