/*
 * Keeps, under one mutex, the writer's recently opened sources and a two-way map between sources
 * and jobs. The writer feeds it through opened and note_job; a reader takes a generation, walks
 * the folders, then passes that generation to known and unindexed, which refuse if it has changed.
 * What unindexed hands out comes back through indexed with the jobs found, after which
 * sources_of_job can answer. Deletions take sources out through forget_if_empty.
 */
#include "logs/source_index.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>

#include "logs/line.hpp"

namespace zelk::logs {

void SourceIndex::opened(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (known_.size() >= max_known_) {
    // Every one of them has a day file on disk now, so a walk begun from here on finds it.
    known_.clear();
    // These can go too: a listing walked under the new generation brings them back through
    // unindexed.
    pending_.clear();
    ++generation_;
  }
  if (known_.insert(source).second && !indexed_.contains(source)) pending_.push_back(source);
}

std::uint64_t SourceIndex::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void SourceIndex::note_job(const std::string& source, std::uint32_t job) {
  std::lock_guard lock(mutex_);
  add_job(source, job);
}

// Expects mutex_ to be held, as it is not recursive and both callers have locked it. The two maps
// change together, since forget_if_empty uses one to clean the other.
void SourceIndex::add_job(const std::string& source, std::uint32_t job) {
  if (named_for_job(source, job)) return;
  auto& jobs = jobs_of_source_[source];
  if (std::find(jobs.begin(), jobs.end(), job) != jobs.end()) return;
  jobs.push_back(job);
  sources_of_job_[job].push_back(source);
}

std::optional<SourceList> SourceIndex::known(std::string_view prefix, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  SourceList out;
  // The set is ordered, so the names that start with `prefix` stand together and the loop can stop
  // at the first that does not.
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->starts_with(prefix); ++it) {
    if (source_matches_prefix(*it, prefix)) out.push_back(*it);
  }
  return out;
}

std::optional<SourceList> SourceIndex::unindexed(const std::shared_ptr<const SourceList>& listing,
                                                 std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return std::nullopt;
  SourceList out;
  out.swap(pending_);
  // Listings are compared by address. Holding the last one keeps its address from being reused by
  // a new listing, which would then be skipped.
  if (listing && listing != last_listing_) {
    for (const auto& source : *listing) {
      if (!indexed_.contains(source)) out.push_back(source);
    }
    last_listing_ = listing;
  }
  return out;
}

void SourceIndex::indexed(const std::string& source, const std::vector<std::uint32_t>& jobs) {
  std::lock_guard lock(mutex_);
  indexed_.insert(source);
  for (auto job : jobs) add_job(source, job);
}

SourceList SourceIndex::sources_of_job(std::uint32_t job, std::string_view prefix,
                                       const SourceList& listing) const {
  SourceList out;
  const auto add_named = [&](const std::string& source) {
    if (named_for_job(source, job) && source_matches_prefix(source, prefix)) out.push_back(source);
  };
  std::for_each(listing.begin(), listing.end(), add_named);
  {
    std::lock_guard lock(mutex_);
    std::for_each(known_.begin(), known_.end(), add_named);
    if (auto it = sources_of_job_.find(job); it != sources_of_job_.end()) {
      for (const auto& source : it->second) {
        if (source_matches_prefix(source, prefix)) out.push_back(source);
      }
    }
  }
  // A source can come from the listing, known_ and the job map at once; unique drops only
  // neighbours, hence the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool named_for_job(std::string_view source, std::uint32_t job) {
  const auto dot = source.rfind('.');
  const auto last = dot == std::string_view::npos ? source : source.substr(dot + 1);
  // Ten digits hold the largest id, 4294967295. The comparison is by text, so "007" does not name
  // job 7.
  char digits[10];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, job);
  return ec == std::errc() && last == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

void SourceIndex::forget_if_empty(const std::string& source, const std::string& dir) {
  std::lock_guard lock(mutex_);
  // Looked up under the lock because the writer creates the file before it calls opened: a file
  // made earlier is seen here, and one made later is added again once the lock is free.
  if (has_day_files(dir)) return;
  known_.erase(source);
  indexed_.erase(source);
  std::erase(pending_, source);
  auto it = jobs_of_source_.find(source);
  if (it == jobs_of_source_.end()) return;
  for (auto job : it->second) {
    auto sources = sources_of_job_.find(job);
    if (sources == sources_of_job_.end()) continue;
    std::erase(sources->second, source);
    if (sources->second.empty()) sources_of_job_.erase(sources);
  }
  jobs_of_source_.erase(it);
}

bool has_day_files(const std::string& dir) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) return false;
  bool found = false;
  while (auto* entry = readdir(handle)) {
    // Some file systems report no entry type, so an unknown one is accepted on its name.
    if (is_day_file_name(entry->d_name) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
      found = true;
      break;
    }
  }
  closedir(handle);
  return found;
}

}  // namespace zelk::logs
