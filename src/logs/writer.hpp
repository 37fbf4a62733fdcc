// The writer thread "zelk-logger": the only code that appends to, flushes, rotates and closes
// log files. It buffers each open file, writes a buffer out when it fills, when a line has waited
// `flush_interval_ms` (busy or not) and when asked, and never reports to a caller: its failures
// go to the daemon's log, once for each file and run of failures with the lines it lost, and again
// when writing the file works again.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "logs/channel.hpp"
#include "logs/config.hpp"
#include "logs/source_index.hpp"

namespace zelk::logs {

// The open files of the writer, at most `max_open_files`, least recently written closed first.
class FileSet {
 public:
  // Lines lost to failed writes are added to `lost_lines` when it is given.
  FileSet(const LoggerConfig& config, std::shared_ptr<SourceIndex> index,
          std::atomic<std::uint64_t>* lost_lines = nullptr);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Appends a line. A failure loses the line, and the buffered lines with a failed write.
  void write_line(const std::string& path, std::string_view line);
  void flush_all();
  void sync_all();
  // Closes the files at these paths without writing their buffers: they have been removed.
  void release(const std::vector<std::string>& paths);
  // True while some buffer holds lines not yet written out.
  bool dirty() const { return dirty_ > 0; }
  // From now on the failures are those of the drain at the end.
  void draining() { draining_ = true; }

 private:
  struct OpenFile;

  void touch(const std::string& path);
  void close(const std::string& path, bool write_out);
  // Closes the file as `close` does and drops it from the order of use.
  void forget(const std::string& path, bool write_out);
  Result<void, std::string> rotate(const std::string& path);
  void note_jobs(OpenFile& file, std::string_view line);
  // Writes the buffer out; false when that failed and its lines, and `also_lost` more, are lost.
  bool write_out(const std::string& path, OpenFile& file, std::uint64_t also_lost = 0);
  // A failure of the file: reported when it begins a run of failures, and counted.
  void lost(const std::string& path, std::string_view error, std::uint64_t lines);
  // A write of the file that worked: reported when it ends a run of failures.
  void written(const std::string& path);

  std::deque<std::string> lru_;
  LoggerConfig config_;
  std::unordered_map<std::string, std::unique_ptr<OpenFile>> files_;
  std::shared_ptr<SourceIndex> index_;
  std::size_t dirty_ = 0;  // files whose buffer is not empty
  std::atomic<std::uint64_t>* lost_lines_;
  std::unordered_map<std::string, std::uint64_t> failing_;  // lines lost by path since it began failing
  bool draining_ = false;
};

void writer_thread_main(std::shared_ptr<WriterChannel> channel, LoggerConfig config,
                        std::shared_ptr<SourceIndex> index, std::atomic<std::uint64_t>* lost_lines = nullptr);

}  // namespace zelk::logs
