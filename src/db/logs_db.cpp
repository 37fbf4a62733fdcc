/*
 * Turns the log store's listings, queries and deletions into database results, passing a store
 * failure on as a DbError that keeps its text. Reads go through fetch, which flushes and queries
 * the logger and sorts newest first; query then cuts the page, and count measures that page.
 * Deletions flush or wait for the writer before they remove anything. The logger is the only
 * state, so nothing is kept here between calls.
 */
#include "db/logs_db.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"
#include "logs/batcher.hpp"
#include "logs/filter.hpp"

namespace zelk::db {

namespace {

// Passed as the cutoff when age must not matter: no 32-bit time lies after it.
constexpr std::uint32_t kEverything = std::numeric_limits<std::uint32_t>::max();

DbError store_error(const logs::LoggerError& error) { return DbError::database(error.text()); }

// Compares a with the room left above b before adding, so the sum itself cannot wrap. With b = 1,
// a = max - 1 still gives max by addition, and a = max is held at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Only stars at the end go: "core.*" becomes "core.", and "*" becomes the empty prefix that
// delete_older_than also uses.
std::string_view strip_stars(std::string_view pattern) {
  while (!pattern.empty() && pattern.back() == '*') pattern.remove_suffix(1);
  return pattern;
}

// Without a dot, rfind gives npos and npos + 1 wraps to 0, so the whole source is its own last
// part. The result is a view into the argument's characters.
std::string_view last_part(std::string_view source) { return source.substr(source.rfind('.') + 1); }

}  // namespace

Result<std::uint64_t, DbError> LogsDb::insert(const logs::LogBatchEntry& record) const {
  logs::log_record(*logger_, record);
  return 0;
}

Result<std::vector<std::uint64_t>, DbError> LogsDb::insert_batch(
    std::vector<logs::LogBatchEntry> records) const {
  for (auto& record : records) logs::log_record(*logger_, std::move(record));
  // Moving the records out leaves the vector's length unchanged, so there is one 0 for each record
  // given.
  return std::vector<std::uint64_t>(records.size(), 0);
}

Result<std::vector<std::string>, DbError> LogsDb::sources() const {
  auto sources = logger_->list_sources("");
  if (!sources) return unexpected(store_error(sources.error()));
  return std::move(*sources);
}

Result<std::vector<std::string>, DbError> LogsDb::source_children(std::string_view prefix) const {
  auto sources = logger_->list_sources(prefix);
  if (!sources) return unexpected(store_error(sources.error()));
  // The number of parts in the prefix: 0 for an empty one, 2 for "a.b" (one dot plus one).
  const auto depth =
      prefix.empty() ? 0 : static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), '.')) + 1;
  std::vector<std::string> children;
  for (const auto& source : *sources) {
    // The source up to its (depth + 1)-th dot, when it has more parts than the prefix.
    std::size_t dots = 0;
    std::size_t cut = source.size();
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '.' && ++dots == depth + 1) {
        cut = i;
        break;
      }
    }
    // With prefix "a.b", source "a.b.c.d" is cut at its third dot to "a.b.c", and "a.b.c" is kept
    // whole. "a.b" has one dot, fewer than the depth of 2, so the prefix itself is not listed as
    // its own child.
    if (dots >= depth) children.push_back(source.substr(0, cut));
  }
  // unique only removes neighbours, so the sort has to come first; it also gives the ascending
  // order.
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

Result<std::vector<logs::LogBatchEntry>, DbError> LogsDb::fetch(const LogFilter& filter) const {
  std::vector<logs::LogBatchEntry> records;
  if (filter.job_ids && !filter.job_ids->empty()) {
    // An entry is dropped only as often as earlier ids took it: a line that a job printed three
    // times stays three lines, and a line tagged with two of the ids comes once. Its tags are part
    // of it, so equal lines of two jobs that share a source are two entries.
    using Key = std::tuple<std::string, std::uint32_t, std::string, std::vector<std::string>>;
    // For each distinct entry, the largest number of copies that one id has returned so far.
    std::map<Key, std::size_t> taken;
    // An id given again would take only entries that its first time took: each is read once.
    std::vector<std::uint32_t> ids;
    for (auto id : *filter.job_ids)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (auto id : ids) {
      // The copy keeps the other conditions of the filter and swaps the id list for this single
      // id.
      auto one = filter;
      one.job_ids.reset();
      one.job_id = id;
      auto entries = logger_->flush_then_query(logs::to_log_query(one));
      if (!entries) return unexpected(store_error(entries.error()));
      std::map<Key, std::size_t> skipped, mine;
      for (auto& entry : *entries) {
        Key key{entry.src, entry.epoch, entry.content, entry.tags};
        // If earlier ids gave an entry 3 times and this id returns it 5 times, the first 3 are
        // skipped and 2 are added, which brings the taken count to 5.
        if (auto it = taken.find(key); it != taken.end() && skipped[key] < it->second) {
          ++skipped[key];
          continue;
        }
        ++mine[std::move(key)];
        records.push_back(logs::LogBatchEntry::from_log_entry(entry));
      }
      // Added only after the whole id is read. Counting inside the loop would make a job's own
      // repeated lines look like copies from an earlier id.
      for (auto& [key, n] : mine) taken[key] += n;
    }
  } else {
    auto entries = logger_->flush_then_query(logs::to_log_query(filter));
    if (!entries) return unexpected(store_error(entries.error()));
    records.reserve(entries->size());
    for (const auto& entry : *entries) records.push_back(logs::LogBatchEntry::from_log_entry(entry));
  }
  // Entries of the same epoch keep the order in which they were collected, so with several ids the
  // earlier id's lines come first.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.epoch > b.epoch; });
  return records;
}

Result<std::vector<logs::LogBatchEntry>, DbError> LogsDb::query(const LogFilter& filter) const {
  ZELK_TRY(records, fetch(filter));
  // Paging comes after the merge and sort, so offset and limit apply to the combined list and not
  // to each id.
  return logs::apply_filter_page(std::move(records), filter);
}

Result<std::uint64_t, DbError> LogsDb::count(const LogFilter& filter) const {
  ZELK_TRY(records, query(filter));
  return records.size();
}

Result<std::uint64_t, DbError> LogsDb::delete_by_src(std::string_view pattern) const {
  auto report = logger_->flush_then_delete(strip_stars(pattern), kEverything);
  if (!report) return unexpected(store_error(report.error()));
  return report->files_removed;
}

Result<std::uint64_t, DbError> LogsDb::delete_for_jobs(const std::vector<std::uint32_t>& job_ids) const {
  // Also true for an empty list, so the writer is not waited for when there is nothing to delete.
  if (std::all_of(job_ids.begin(), job_ids.end(), [](auto id) { return id == 0; })) return 0;
  logger_->await_writer();
  // One listing serves every id: a deletion only takes sources away.
  auto all = logger_->list_sources("");
  if (!all) return unexpected(store_error(all.error()));
  // The keys are views into the strings of `all`, which must therefore stay alive and unchanged
  // while this map is used. Job 42 finds "core.backup.42" under "42".
  std::unordered_map<std::string_view, std::vector<std::string>> by_last_part;
  for (const auto& source : *all) by_last_part[last_part(source)].push_back(source);
  std::uint64_t removed = 0;
  for (auto id : job_ids) {
    if (id == 0) continue;
    auto it = by_last_part.find(std::to_string(id));
    if (it == by_last_part.end()) continue;
    removed = saturating_add(removed, logger_->delete_below(*all, it->second, kEverything).files_removed);
  }
  return removed;
}

Result<std::uint64_t, DbError> LogsDb::delete_older_than(std::uint32_t cutoff) const {
  auto report = logger_->flush_then_delete("", cutoff);
  if (!report) return unexpected(store_error(report.error()));
  // Unlike the other deletions, this one adds the lines removed to the files removed.
  return saturating_add(report->files_removed, report->lines_removed);
}

}  // namespace zelk::db
