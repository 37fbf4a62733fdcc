// The writer thread "zelk-logger": the only code that appends to, flushes, rotates and closes
// log files. It buffers each open file, writes a buffer out when it fills, when a line has waited
// `flush_interval_ms` (busy or not) and when asked, and never reports to a caller: its failures
// go to standard error.
#pragma once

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
  FileSet(const LoggerConfig& config, std::shared_ptr<SourceIndex> index);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Appends a line; the error is the system's text.
  Result<void, std::string> write_line(const std::string& path, std::string_view line);
  void flush_all();
  void sync_all();
  // Closes the files at these paths without writing their buffers: they have been removed.
  void release(const std::vector<std::string>& paths);
  // True while some buffer holds lines not yet written out.
  bool dirty() const { return dirty_ > 0; }

 private:
  struct OpenFile;

  void touch(const std::string& path);
  void close(const std::string& path, bool write_out);
  Result<void, std::string> rotate(const std::string& path);
  void note_jobs(OpenFile& file, std::string_view line);

  std::deque<std::string> lru_;
  LoggerConfig config_;
  std::unordered_map<std::string, std::unique_ptr<OpenFile>> files_;
  std::shared_ptr<SourceIndex> index_;
  std::size_t dirty_ = 0;  // files whose buffer is not empty
};

void writer_thread_main(std::shared_ptr<WriterChannel> channel, LoggerConfig config,
                        std::shared_ptr<SourceIndex> index);

}  // namespace zelk::logs
