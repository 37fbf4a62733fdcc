#include "logs/source_index.hpp"

#include <dirent.h>

#include <algorithm>

#include "logs/line.hpp"

namespace zelk::logs {

void SourceIndex::opened(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (known_.insert(source).second && !indexed_.contains(source)) pending_.push_back(source);
}

void SourceIndex::note_job(const std::string& source, std::uint32_t job) {
  std::lock_guard lock(mutex_);
  add_job(source, job);
}

void SourceIndex::add_job(const std::string& source, std::uint32_t job) {
  auto& jobs = jobs_of_source_[source];
  if (std::find(jobs.begin(), jobs.end(), job) != jobs.end()) return;
  jobs.push_back(job);
  sources_of_job_[job].push_back(source);
}

SourceList SourceIndex::known(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  SourceList out;
  for (auto it = known_.lower_bound(prefix); it != known_.end() && it->starts_with(prefix); ++it) {
    if (source_matches_prefix(*it, prefix)) out.push_back(*it);
  }
  return out;
}

SourceList SourceIndex::unindexed(const std::shared_ptr<const SourceList>& listing) {
  std::lock_guard lock(mutex_);
  SourceList out;
  out.swap(pending_);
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

SourceList SourceIndex::sources_of_job(std::uint32_t job, std::string_view prefix) const {
  SourceList out;
  {
    std::lock_guard lock(mutex_);
    auto it = sources_of_job_.find(job);
    if (it == sources_of_job_.end()) return out;
    for (const auto& source : it->second) {
      if (source_matches_prefix(source, prefix)) out.push_back(source);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SourceIndex::forget_if_empty(const std::string& source, const std::string& dir) {
  std::lock_guard lock(mutex_);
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
    if (is_day_file_name(entry->d_name) && (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)) {
      found = true;
      break;
    }
  }
  closedir(handle);
  return found;
}

}  // namespace zelk::logs
