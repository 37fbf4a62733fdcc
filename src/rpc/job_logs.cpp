#include "rpc/job_logs.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "records/job_results.hpp"
#include "records/log_records.hpp"
#include "rpc/job.hpp"

namespace zelk::rpc {

namespace {

constexpr std::uint64_t kDefaultLines = 100;
constexpr std::uint32_t kArchiveLimit = 10000;  // beyond what the store answers

Result<std::vector<logs::LogBatchEntry>, RpcError> query(const db::Db& db, std::uint32_t job_id,
                                                         std::uint32_t limit) {
  LogFilter filter;
  filter.job_id = job_id;
  filter.limit = limit;
  ZELK_TRY(records, db.logs.query(filter));
  return records;
}

JobLogLine log_line(const logs::LogBatchEntry& record) {
  JobLogLine line;
  line.timestamp_ms = std::uint64_t{record.epoch} * 1000;
  line.stream = record.error ? JobLogStream::Stderr : JobLogStream::Stdout;
  line.line = record.content;
  return line;
}

// The attempt that the record's last valid "attempt:<n>" tag names.
std::optional<std::uint32_t> attempt_tag(const logs::LogBatchEntry& record) {
  constexpr std::string_view kPrefix = "attempt:";
  std::optional<std::uint32_t> attempt;
  for (const auto& tag : record.tags)
    if (tag.starts_with(kPrefix))
      if (auto n = parse_unsigned<std::uint32_t>(std::string_view(tag).substr(kPrefix.size()))) attempt = n;
  return attempt;
}

// The attempt of an untagged line among tagged ones, from its position: the first attempt's lines
// carry no tag and are the oldest, so the position counts from the oldest line.
std::uint32_t estimated_attempt(std::size_t index, std::size_t count, std::uint32_t attempts) {
  const std::size_t from_oldest = count - 1 - index;
  const auto share = static_cast<double>(from_oldest) / static_cast<double>(count) * attempts;
  return std::min(static_cast<std::uint32_t>(std::floor(share)) + 1, attempts);
}

JobLogAttempt group(std::uint32_t attempt, std::vector<JobLogLine> lines) {
  JobLogAttempt g;
  g.attempt = attempt;
  g.lines = std::move(lines);
  return g;
}

}  // namespace

RpcResult handle_job_logs(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  // A count above 32 bits keeps its low 32 bits.
  const auto limit = static_cast<std::uint32_t>(params.unsigned_integer("lines").value_or(kDefaultLines));
  ZELK_TRY(records, query(*app.db, job.id, limit));
  Json lines = Json::array();
  for (const auto& record : records) lines.push_back(log_line(record).serialize_value());
  return Json{{"value", std::move(lines)}};
}

RpcResult handle_job_logs_attempt(const Params& params, AppState& app) {
  return handle_job_logs(params, app);
}

RpcResult handle_job_log_archive(const Params& params, AppState& app) {
  ZELK_TRY(job, load_job(params, *app.db));
  ZELK_TRY(records, query(*app.db, job.id, kArchiveLimit));
  JobLogArchive archive;
  archive.job_id = job.id;

  std::vector<std::optional<std::uint32_t>> tags;
  if (job.attempt >= 2) {
    tags.reserve(records.size());
    for (const auto& record : records) tags.push_back(attempt_tag(record));
  }
  if (std::none_of(tags.begin(), tags.end(), [](const auto& t) { return t.has_value(); })) {
    std::vector<JobLogLine> lines;
    lines.reserve(records.size());
    for (const auto& record : records) lines.push_back(log_line(record));
    archive.attempts.push_back(group(1, std::move(lines)));
    return to_result(archive);
  }

  std::map<std::uint32_t, std::vector<JobLogLine>> by_attempt;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t attempt = tags[i].value_or(estimated_attempt(i, records.size(), job.attempt));
    by_attempt[attempt].push_back(log_line(records[i]));
  }
  for (auto& [attempt, lines] : by_attempt) archive.attempts.push_back(group(attempt, std::move(lines)));
  return to_result(archive);
}

}  // namespace zelk::rpc
