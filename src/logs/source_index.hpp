// What the store knows about its sources without walking the folder tree: the sources that the
// writer has opened files of, and which sources hold the lines of which jobs.
//
// The writer adds to it as it writes; readers fill the job part once from the files already on
// disk (a source is "indexed" once its day files have been read for job tags) and deletions take
// out the sources that they leave without day files. The job part may name a source that holds
// no line of the job any more (a reader then finds nothing there), but never misses one that does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  // The writer has opened a day file of `source`.
  void opened(const std::string& source);
  // The writer has written a line of `job` into `source`.
  void note_job(const std::string& source, std::uint32_t job);

  // The sources the writer has opened files of, matching `prefix`, in no particular order.
  SourceList known(std::string_view prefix) const;

  // Sources that are not indexed yet: those of `listing` when it is a listing not seen before,
  // and those the writer opened since the last call.
  SourceList unindexed(const std::shared_ptr<const SourceList>& listing);
  // `source` has been read: `jobs` are the jobs of its lines.
  void indexed(const std::string& source, const std::vector<std::uint32_t>& jobs);
  // The sources that hold lines of `job`, matching `prefix`, ascending by bytes.
  SourceList sources_of_job(std::uint32_t job, std::string_view prefix) const;

  // A deletion left `source` (its folder `dir`) without day files, unless the writer has just
  // made one: forgets the source when `dir` holds none.
  void forget_if_empty(const std::string& source, const std::string& dir);

  // Serialises readers that index sources, so that none answers before the index is whole.
  std::mutex& indexing() { return indexing_; }

 private:
  void add_job(const std::string& source, std::uint32_t job);

  mutable std::mutex mutex_;
  std::mutex indexing_;
  std::set<std::string, std::less<>> known_;
  std::unordered_set<std::string> indexed_;
  SourceList pending_;
  std::shared_ptr<const SourceList> last_listing_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> jobs_of_source_;
  std::unordered_map<std::uint32_t, std::vector<std::string>> sources_of_job_;
};

// True when the folder directly holds a regular file with a day-file name.
bool has_day_files(const std::string& dir);

}  // namespace zelk::logs
