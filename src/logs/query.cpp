/*
 * Finds, reads and deletes stored lines by walking the folders under the log root, working on the
 * files themselves rather than through the writer. A query picks its sources from the cached walk
 * combined with the writer's index, or from the job index when it asks for a job tag, then reads
 * each source's day files oldest first and merges the results by epoch. The index's generation
 * ties walk and index together: when it moves during a lookup, the lookup starts over. Deletion
 * unlinks files first, then drops the cached walk, updates the index and tells the writer.
 */
#include "logs/query.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "logs/logger.hpp"
#include "logs/record.hpp"

namespace zelk::logs {

namespace {

constexpr std::uint64_t kCacheFreshMs = 5000;
constexpr std::uint64_t kDefaultLimit = 2000;
constexpr std::uint32_t kEverything = std::numeric_limits<std::uint32_t>::max();

// One folder of the walk; `rel` holds the folder's parts below the root.
Result<void, LoggerError> walk_sources(const std::string& folder, std::vector<std::string>& rel,
                                       std::set<std::string>& names) {
  if (rel.size() > 3) return {};
  DIR* handle = ::opendir(folder.c_str());
  if (handle == nullptr) return unexpected(LoggerError::os(errno));
  bool holds_day_files = false;
  std::vector<std::string> folders;
  while (auto* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      // Some file systems leave d_type unset. lstat does not follow links, so a symbolic link is
      // passed over here just as one reported as DT_LNK is.
      if (::lstat((folder + '/' + entry->d_name).c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG && is_day_file_name(name)) {
      holds_day_files = true;
    } else if (type == DT_DIR) {
      // Subfolders are gathered first and entered after closedir, so the recursion holds one
      // directory open at a time however deep it goes.
      folders.emplace_back(name);
    }
  }
  ::closedir(handle);
  // A folder with a part below the root that is not UTF-8 is no source: leaving that part out
  // would name another folder.
  if (holds_day_files && !rel.empty() &&
      std::all_of(rel.begin(), rel.end(), [](const auto& part) { return is_valid_utf8(part); })) {
    std::string source;
    for (const auto& part : rel) {
      if (!source.empty()) source += '.';
      source += part;
    }
    names.insert(std::move(source));
  }
  if (rel.size() == 3) return {};
  for (auto& name : folders) {
    rel.push_back(name);
    auto walked = walk_sources(folder + '/' + name, rel, names);
    // Popped before the result is checked, so `rel` matches the caller's folder again on failure
    // too.
    rel.pop_back();
    ZELK_CHECK(walked);
  }
  return {};
}

// The first job tag is enough to narrow the sources; keeps still demands every tag of the query,
// further job tags included.
std::optional<std::uint32_t> first_job_tag(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (auto job = canonical_job_tag(tag)) return job;
  }
  return std::nullopt;
}

bool keeps(const LogQuery& q, const LogEntry& entry) {
  // Both ends are inclusive: from 100 to 200 keeps entries stamped 100 and 200.
  if (entry.epoch < q.epoch_from || entry.epoch > q.epoch_to) return false;
  const auto has = [&](std::string_view tag) {
    return std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end();
  };
  if (q.error_only && !has("error:1")) return false;
  if (q.loglevel_max && record_level(entry.level) > *q.loglevel_max) return false;
  return std::all_of(q.tags.begin(), q.tags.end(), has);
}

// Empty lines are not counted, nor are lines that are not valid UTF-8, since for_each_line does
// not pass those on.
std::uint64_t count_lines(const std::string& path) {
  std::uint64_t lines = 0;
  for_each_line(path, [&](std::string_view line) { lines += line.empty() ? 0 : 1; });
  return lines;
}

}  // namespace

// A root that cannot be examined, such as one not created yet, gives an empty list rather than an
// error. The set yields the names sorted and without duplicates, and the binary search in
// list_sources depends on that order.
Result<std::shared_ptr<const SourceList>, LoggerError> walk_root(const std::string& root) {
  std::set<std::string> names;
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0) {
    std::vector<std::string> rel;
    ZELK_CHECK(walk_sources(root, rel, names));
  }
  return std::make_shared<const SourceList>(names.begin(), names.end());
}

// An invalid source or a folder that cannot be opened gives an empty list, and a file that
// vanishes between readdir and stat is left out.
std::vector<DayFile> list_day_files(std::string_view root, std::string_view source) {
  std::vector<DayFile> files;
  auto dir = source_dir(root, source);
  if (!dir) return files;
  DIR* handle = ::opendir(dir->c_str());
  if (handle == nullptr) return files;
  while (auto* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (!is_day_file_name(name)) continue;
    auto path = *dir + '/' + entry->d_name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto mtime_day = static_cast<std::int64_t>(st.st_mtime >= 0 ? st.st_mtime / 86400 : 0);
    // The name has no year, so the modification day supplies it: "12-31.log" last written on 1
    // January is dated to the year before and sorts ahead of "01-01.log" of that January.
    files.push_back({std::move(path), day_file_date(name, mtime_day)});
  }
  ::closedir(handle);
  std::sort(files.begin(), files.end(), [](const DayFile& a, const DayFile& b) {
    return std::tie(a.date, a.path) < std::tie(b.date, b.path);
  });
  return files;
}

// A line may span reads: the chunks "ab" and "c\r\nd" yield "abc" and, at the end of the file,
// "d". The view handed to `line` points into the buffer or `partial`, both of which are reused, so
// a callback must copy what it keeps.
bool for_each_line(const std::string& path, const std::function<void(std::string_view)>& line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  std::string partial;
  // Only a line ended by LF loses a CR before it; a last line without LF is kept whole.
  const auto emit = [&](std::string_view text, bool ended) {
    if (ended && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (is_valid_utf8(text)) line(text);
  };
  while (true) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
      if (partial.empty()) {
        emit(chunk.substr(0, lf), true);
      } else {
        partial.append(chunk.substr(0, lf));
        emit(partial, true);
        partial.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    partial.append(chunk);
  }
  if (!partial.empty()) emit(partial, false);
  ::close(fd);
  return true;
}

Result<Logger::Scan, LoggerError> Logger::scan_sources() const {
  const auto now = config_.steady_clock_ms();
  // Read before the walk begins: a source let go after this point is on disk when the walk
  // reaches its folder.
  const auto generation = index_->generation();
  {
    std::lock_guard lock(cache_mutex_);
    // Age alone does not make the cached walk usable: a source the index let go since that walk
    // might be missing from both.
    if (cached_sources_ && cached_generation_ == generation && now - cached_at_ms_ < kCacheFreshMs)
      return Scan{cached_sources_, generation};
  }
  ZELK_TRY(sources, walk_root(config_.dir));
  // The lock is not held during the walk, so callers that miss the cache together each walk the
  // root, and the last to finish sets the cache.
  std::lock_guard lock(cache_mutex_);
  cached_sources_ = sources;
  // The generation read before the walk is stored, not the current one; if it moved meanwhile, the
  // next call sees a mismatch and walks again.
  cached_generation_ = generation;
  cached_at_ms_ = config_.steady_clock_ms();
  return Scan{sources, generation};
}

void Logger::clear_source_cache() const {
  std::lock_guard lock(cache_mutex_);
  cached_sources_.reset();
}

Result<SourceList, LoggerError> Logger::list_sources(std::string_view prefix) const {
  std::optional<SourceList> known;
  std::shared_ptr<const SourceList> scanned;
  // The writer's sources go with the walk of their generation; one let go since is on disk for
  // the next walk to find.
  while (!known) {
    ZELK_TRY(scan, scan_sources());
    scanned = std::move(scan.sources);
    known = index_->known(prefix, scan.generation);
  }
  SourceList out;
  for (const auto& source : *scanned) {
    if (source_matches_prefix(source, prefix)) out.push_back(source);
  }
  // The writer's sources that the walk has not seen yet: new ones, or ones whose day files
  // another program has removed, which stop being sources.
  for (auto& source : *known) {
    // Sources found by the walk are already in `out` if they match, so only the others cost a look
    // at their folder.
    if (std::binary_search(scanned->begin(), scanned->end(), source)) continue;
    auto dir = source_dir(config_.dir, source);
    if (!dir) continue;
    if (has_day_files(*dir)) {
      out.push_back(std::move(source));
    } else {
      index_->forget_if_empty(source, *dir);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Reads the files of sources not indexed yet, then answers from the index. The indexing lock is
// held throughout, so two job queries do not read the same files side by side.
Result<SourceList, LoggerError> Logger::job_sources(std::uint32_t job, std::string_view prefix) const {
  std::lock_guard indexing(index_->indexing());
  while (true) {
    ZELK_TRY(scan, scan_sources());
    auto unindexed = index_->unindexed(scan.sources, scan.generation);
    if (!unindexed) continue;  // the writer let sources go since the walk began
    for (const auto& source : *unindexed) {
      std::vector<std::uint32_t> jobs;
      for (const auto& file : list_day_files(config_.dir, source)) {
        for_each_line(file.path, [&](std::string_view line) { line_job_tags(line, jobs); });
      }
      // A source without job lines is handed over as well, with an empty list.
      index_->indexed(source, jobs);
    }
    auto sources = index_->sources_of_job(job, prefix, *scan.sources);
    // The answer counts only if no source was let go while files were read; otherwise the loop
    // repeats with a new walk.
    if (index_->generation() == scan.generation) return sources;
  }
}

Result<std::vector<LogEntry>, LoggerError> Logger::query(const LogQuery& q) const {
  // The limit bounds the memory of a query: each source's tail holds at most that many entries.
  const auto limit = q.limit == 0 || q.limit > kDefaultLimit ? kDefaultLimit : q.limit;
  // Only sources that hold a job's lines can hold lines with its tag.
  const auto job = first_job_tag(q.tags);
  ZELK_TRY(sources, job ? job_sources(*job, q.prefix) : list_sources(q.prefix));
  std::vector<LogEntry> combined;
  for (const auto& source : sources) {
    std::deque<LogEntry> tail;
    for (const auto& file : list_day_files(config_.dir, source)) {
      for_each_line(file.path, [&](std::string_view line) {
        auto entry = parse_line(line, source);
        if (!entry || !keeps(q, *entry)) return;
        // Files come oldest first, so dropping the front keeps the lines stored last: with a limit
        // of 2, matches 1, 2, 3 leave 2 and 3.
        if (tail.size() >= limit) tail.pop_front();
        tail.push_back(std::move(*entry));
      });
    }
    std::move(tail.begin(), tail.end(), std::back_inserter(combined));
  }
  // Entries with equal epochs keep their order from `combined`: by source, then as stored, so
  // within one second the earlier line of a source comes first.
  std::stable_sort(combined.begin(), combined.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.epoch > b.epoch; });
  // Each source may have added up to `limit` entries, so three sources with a limit of 100 can
  // bring 300, cut to the newest 100 here.
  if (combined.size() > limit) combined.resize(static_cast<std::size_t>(limit));
  return combined;
}

Result<DeleteReport, LoggerError> Logger::delete_before(std::string_view prefix, std::uint32_t cutoff) const {
  ZELK_TRY(sources, list_sources(prefix));
  return delete_below(sources, {std::string(prefix)}, cutoff);
}

DeleteReport Logger::delete_below(const SourceList& all, const SourceList& prefixes,
                                  std::uint32_t cutoff) const {
  DeleteReport report;
  const auto cutoff_day = static_cast<std::int64_t>(cutoff / 86400);
  std::vector<std::string> removed;
  std::vector<std::string> emptied;
  for (const auto& source : all) {
    if (std::none_of(prefixes.begin(), prefixes.end(),
                     [&](const auto& prefix) { return source_matches_prefix(source, prefix); })) {
      continue;
    }
    bool removed_any = false;
    for (const auto& file : list_day_files(config_.dir, source)) {
      // The cutoff covers its whole UTC day: 90000 / 86400 is 1, so files of day 1 go, even with
      // lines later than the cutoff, and those of day 2 stay. kEverything also takes files dated
      // after its own day.
      if (cutoff != kEverything && file.date > cutoff_day) continue;
      // Counted before unlink, because the path can no longer be opened afterwards; the number
      // enters the report only if the removal succeeds.
      const auto lines = count_lines(file.path);
      if (::unlink(file.path.c_str()) != 0) continue;
      ++report.files_removed;
      report.lines_removed += lines;
      removed.push_back(file.path);
      removed_any = true;
    }
    if (removed_any) emptied.push_back(source);
  }
  // Dropped even when nothing was removed, so the next listing walks the folders afresh.
  clear_source_cache();
  for (const auto& source : emptied) {
    if (auto dir = source_dir(config_.dir, source)) index_->forget_if_empty(source, *dir);
  }
  // An unlinked file that is still open accepts writes but has no name, so the writer is told
  // which paths are gone. No acknowledgement is awaited.
  if (!removed.empty()) channel_->send_control(ReleaseMsg{std::move(removed)});
  return report;
}

}  // namespace zelk::logs
