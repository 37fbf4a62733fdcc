// What the store knows about its sources without walking the folder tree: the sources that the
// writer has opened files of, and which sources hold the lines of which jobs.
//
// The writer adds to it as it writes; readers fill the job part once from the files already on
// disk (a source is "indexed" once its day files have been read for job tags) and deletions take
// out the sources that they leave without day files. The job part may name a source that holds
// no line of the job any more (a reader then finds nothing there), but never misses one that does.
//
// Its memory does not follow the history. A source named for its job (its last part is the job's
// id, as every job's own source is) holds that job's lines without an entry: only the lines of
// other jobs are noted. The writer's sources are kept only until a walk of the folders can see
// them: past a bound they are let go together, and the generation changes, so that a reader walks
// again instead of trusting a walk that is older than the loss.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zelk::logs {

using SourceList = std::vector<std::string>;

class SourceIndex {
 public:
  // Keeps up to `max_known` of the writer's new sources (at least one).
  explicit SourceIndex(std::size_t max_known = 4096) : max_known_(std::max<std::size_t>(max_known, 1)) {}

  // The writer has opened a day file of `source`.
  void opened(const std::string& source);
  // The writer has written a line of `job` into `source`.
  void note_job(const std::string& source, std::uint32_t job);

  // Changes whenever the writer's sources are let go; a walk of the folders that began under
  // another generation may miss some of them.
  std::uint64_t generation() const;

  // The sources the writer has opened files of since a walk begun under `generation` can see
  // them, matching `prefix`, in no particular order; absent when the generation has changed.
  std::optional<SourceList> known(std::string_view prefix, std::uint64_t generation) const;

  // Sources that are not indexed yet: those of `listing` when it is a listing not seen before,
  // and those the writer opened since the last call; absent when `listing` was walked under
  // another generation than the present one.
  std::optional<SourceList> unindexed(const std::shared_ptr<const SourceList>& listing,
                                      std::uint64_t generation);
  // `source` has been read: `jobs` are the jobs of its lines.
  void indexed(const std::string& source, const std::vector<std::uint32_t>& jobs);
  // The sources that may hold lines of `job`, matching `prefix`, ascending by bytes: those noted
  // for it and those of `listing` or of the writer named for it.
  SourceList sources_of_job(std::uint32_t job, std::string_view prefix, const SourceList& listing) const;

  // A deletion left `source` (its folder `dir`) without day files, unless the writer has just
  // made one: forgets the source when `dir` holds none.
  void forget_if_empty(const std::string& source, const std::string& dir);

  // Serialises readers that index sources, so that none answers before the index is whole.
  std::mutex& indexing() { return indexing_; }

 private:
  void add_job(const std::string& source, std::uint32_t job);

  // The writer's sources kept for the readers; more are let go together.
  const std::size_t max_known_;
  mutable std::mutex mutex_;
  std::mutex indexing_;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> known_;
  std::unordered_set<std::string> indexed_;
  SourceList pending_;
  std::shared_ptr<const SourceList> last_listing_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> jobs_of_source_;
  std::unordered_map<std::uint32_t, std::vector<std::string>> sources_of_job_;
};

// True when the last part of `source` is `job` written in decimal, as a job's own source is named.
bool named_for_job(std::string_view source, std::uint32_t job);

// True when the folder directly holds a regular file with a day-file name.
bool has_day_files(const std::string& dir);

}  // namespace zelk::logs
