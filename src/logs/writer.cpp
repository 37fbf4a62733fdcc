/*
 * Runs the logging thread: writer_thread_main takes batches of messages from the channel and hands
 * lines to a FileSet, which buffers them per file and writes them out. A line passes through
 * write_line into its file's buffer, then through write_out and append_lines to the disk, with
 * rotation once the file is large enough. files_ holds the open files, lru_ their order of use and
 * dirty_ the number of non-empty buffers, and these must change together. FileSet has no lock, so
 * it belongs to one thread. Failures end in lost, which counts the lines and opens a run of
 * failures that written closes.
 */
#include "logs/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/folders.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "logs/line.hpp"
#include "os/fd.hpp"

namespace zelk::logs {

namespace {

constexpr std::string_view kTarget = "zelk_proc_server::logs";

// Writes all of `bytes`; the error number of the first failure, with `bytes` left at what was not
// written.
int write_all(int fd, std::string_view& bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal stopped the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends whole lines only: a write that fails part way leaves the file cut back to the end of the
// last line written whole, so that the next line written never continues a broken one. Leaves in
// `bytes` what did not reach the file.
int append_lines(int fd, std::string_view& bytes) {
  // The end is noted before writing because a failed write is cut back relative to it; without a
  // known end nothing is cut.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  const std::string_view all = bytes;
  const int error = write_all(fd, bytes);
  if (error == 0) return 0;
  const std::size_t written = all.size() - bytes.size();
  // If 7 bytes of "ab\ncd\nef\n" were written, the last newline among them is at 5, so 6 are kept,
  // the stray "e" is cut off and "ef\n" is left as unwritten. If 2 were written, rfind finds
  // nothing and npos + 1 wraps to 0.
  const std::size_t kept = written == 0 ? 0 : all.rfind('\n', written - 1) + 1;  // 0 when none is whole
  if (kept < written && start >= 0) (void)::ftruncate(fd, start + static_cast<off_t>(kept));
  bytes = all.substr(kept);
  return error;
}

// The lines that did not reach the file whole: those that end in what was left unwritten.
std::uint64_t lines_in(std::string_view unwritten) {
  return static_cast<std::uint64_t>(std::count(unwritten.begin(), unwritten.end(), '\n'));
}

bool exists(const std::string& path) {
  // lstat looks at the name itself, so a link counts as existing even when its target is gone.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

struct FileSet::OpenFile {
  int fd = -1;
  std::string buffer;     // grows with use, up to write_buffer_bytes
  std::size_t lines = 0;  // in the buffer
  // Starts at the size found on opening and also counts lines still in the buffer, so rotation
  // does not wait for a flush.
  std::uint64_t size = 0;
  std::string source;
  std::vector<std::uint32_t> noted_jobs;  // jobs already in the index for this file
  bool in_margin = false;                 // its number is of the daemon's margin: closed after the line

  // Closes without writing: whoever drops a file writes its buffer out first, or means to discard
  // it, as release does.
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

FileSet::FileSet(const LoggerConfig& config, std::shared_ptr<SourceIndex> index,
                 std::atomic<std::uint64_t>* lost_lines)
    : config_(config), index_(std::move(index)), lost_lines_(lost_lines) {}

void FileSet::lost(const std::string& path, std::string_view error, std::uint64_t lines) {
  // Relaxed is enough for a plain counter that orders no other data.
  if (lost_lines_) lost_lines_->fetch_add(lines, std::memory_order_relaxed);
  auto [episode, first] = failing_.try_emplace(path, 0);
  episode->second += lines;
  // Only the first failure of a run is logged, with its own lines; later ones add to the total
  // that written reports.
  if (first) {
    log::error(kTarget, draining_ ? "zelk-logger: write failed during drain" : "zelk-logger: write failed",
               {{"error", error}, {"path", path}, {"lines_lost", lines}});
  }
}

void FileSet::written(const std::string& path) {
  if (failing_.empty()) return;
  auto episode = failing_.find(path);
  if (episode == failing_.end()) return;
  log::info(kTarget, "zelk-logger: write works again", {{"path", path}, {"lines_lost", episode->second}});
  failing_.erase(episode);
}

// Empties the buffer whether or not the write worked, so failed lines are not tried again. It
// leaves dirty_ alone: the callers adjust it.
bool FileSet::write_out(const std::string& path, OpenFile& file, std::uint64_t also_lost) {
  if (file.buffer.empty()) return true;
  std::string_view unwritten = file.buffer;
  const int error = append_lines(file.fd, unwritten);
  // Counted before the clear, because `unwritten` is a view into the buffer.
  const std::uint64_t lines = lines_in(unwritten);
  file.buffer.clear();
  if (error != 0) {
    lost(path, os_error(error), lines + also_lost);
    return false;
  }
  written(path);
  return true;
}

FileSet::~FileSet() { flush_all(); }

void FileSet::touch(const std::string& path) {
  if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
  lru_.push_front(path);
}

void FileSet::close(const std::string& path, bool write_out) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  if (!it->second->buffer.empty()) --dirty_;
  // The parameter hides the method of the same name, hence `this->`.
  if (write_out) this->write_out(path, *it->second);
  files_.erase(it);
}

void FileSet::forget(const std::string& path, bool write_out) {
  close(path, write_out);
  if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
}

// Opens the file if needed, makes room in the buffer, stores the line, then rotates or closes the
// file if it must. The early returns have each counted the line as lost.
void FileSet::write_line(const std::string& path, std::string_view line) {
  auto it = files_.find(path);
  if (it != files_.end()) {
    touch(path);
  } else {
    if (auto made = make_folders(std::filesystem::path(path).parent_path().string()); !made)
      return lost(path, os_error(made.error()), 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return lost(path, os_error(errno), 1);
    auto file = std::make_unique<OpenFile>();
    file->fd = fd;
    file->in_margin = fd >= os::margin_start();
    struct stat st{};
    if (::fstat(fd, &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
    // The path is the root, the source's parts as folders, then "/MM-DD.log".
    const auto tail = path.size() - config_.dir.size() - 1 - 10;
    // With root "/l", the path "/l/core/web/03-09.log" has 21 characters, so the tail is 21 - 2 -
    // 1 - 10 = 8: "core/web", which becomes "core.web".
    file->source = path.substr(config_.dir.size() + 1, tail);
    std::replace(file->source.begin(), file->source.end(), '/', '.');
    // Must follow the open: forget_if_empty relies on the file being on disk before the index
    // hears of it.
    index_->opened(file->source);
    it = files_.emplace(path, std::move(file)).first;
    touch(path);
    // At least one, so that the file just opened, which is at the front of lru_, is not closed
    // while `it` still points to it.
    const auto max_open = std::max<std::uint64_t>(config_.max_open_files, 1);
    while (files_.size() > max_open && !lru_.empty()) {
      auto oldest = std::move(lru_.back());
      lru_.pop_back();
      close(oldest, true);
    }
  }
  auto& file = *it->second;
  const auto capacity = static_cast<std::size_t>(config_.write_buffer_bytes);
  // With a capacity of 100, a buffer of 80 and a line of 30, the 80 are written out first and the
  // 30 then start a new buffer.
  if (file.buffer.size() + line.size() > capacity && !file.buffer.empty()) {
    --dirty_;
    // The 1 stands for the present line, which is given up together with the buffer.
    if (!write_out(path, file, 1)) return;
  }
  // A line this long would have forced out a non-empty buffer above, so the buffer is empty here
  // and writing directly keeps the lines in order.
  if (line.size() >= capacity) {
    std::string_view rest = line;
    if (int error = append_lines(file.fd, rest)) return lost(path, os_error(error), 1);
    written(path);
  } else {
    if (file.buffer.empty()) ++dirty_;
    file.buffer += line;
  }
  file.size += line.size();
  note_jobs(file, line);
  // The line is written: a failed rename loses nothing, but is reported.
  if (file.size >= config_.max_file_bytes) {
    if (auto rotated = rotate(path); !rotated) lost(path, rotated.error(), 0);
  } else if (file.in_margin) {
    forget(path, true);  // a file kept open there would take what the daemon's own calls need
  }
}

void FileSet::note_jobs(OpenFile& file, std::string_view line) {
  const auto noted = file.noted_jobs.size();
  line_job_tags(line, file.noted_jobs);
  // Only jobs new to this open file reach the index, which saves its lock for most repeats. A job
  // may be noted while its line is still in the buffer.
  for (auto k = noted; k < file.noted_jobs.size(); ++k) index_->note_job(file.source, file.noted_jobs[k]);
}

Result<void, std::string> FileSet::rotate(const std::string& path) {
  // The buffer belongs to the old file, and a descriptor kept open would follow the rename and put
  // later lines into the rotated file.
  forget(path, true);
  const auto keep = config_.max_rotated_files;
  if (keep == 0) return {};
  if (auto last = rotated_path(path, keep); exists(last)) ::unlink(last.c_str());
  // Goes from the oldest down so that no file is overwritten before it has moved: with 3 kept, 3
  // is removed, 2 becomes 3, 1 becomes 2, and the current file becomes 1.
  for (auto k = keep; k >= 2; --k) {
    if (auto from = rotated_path(path, k - 1); exists(from))
      ::rename(from.c_str(), rotated_path(path, k).c_str());
  }
  if (exists(path) && ::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0) {
    return unexpected(os_error(errno));
  }
  return {};
}

void FileSet::flush_all() {
  for (auto& [path, file] : files_) write_out(path, *file);
  dirty_ = 0;
}

void FileSet::sync_all() {
  for (auto& [path, file] : files_) {
    // The buffer goes first, since fsync covers only what has already been written to the file.
    write_out(path, *file);
    ::fsync(file->fd);
  }
  dirty_ = 0;
}

void FileSet::release(const std::vector<std::string>& paths) {
  // Writing would only reach a file that no longer has a name; the next line for the path opens a
  // new one.
  for (const auto& path : paths) forget(path, false);
}

void writer_thread_main(std::shared_ptr<WriterChannel> channel, LoggerConfig config,
                        std::shared_ptr<SourceIndex> index, std::atomic<std::uint64_t>* lost_lines) {
  using Clock = WriterChannel::Clock;
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));
  FileSet files(config, std::move(index), lost_lines);
  std::deque<WriterMsg> batch;
  std::uint64_t handled = 0;                   // lines taken from the queue
  std::optional<Clock::time_point> flush_due;  // when the oldest buffered line has waited long enough
  std::optional<std::promise<void>> shutdown_ack;
  bool ending = false;

  const auto flush = [&] {
    files.flush_all();
    // `handled` includes lines that were lost, so a failed write does not hold the count back.
    channel->set_flushed(handled);
    flush_due.reset();
  };

  while (true) {
    // While ending, the deadline is the present moment: what is already queued is still taken, but
    // nothing more is waited for.
    const auto taken = channel->take_all(batch, ending ? std::optional(Clock::now()) : flush_due);
    if (taken != WriterChannel::Taken::Messages) {
      if (taken == WriterChannel::Taken::TimedOut && !ending) {
        flush();
        continue;
      }
      break;  // drained after a shutdown, or every sender has gone
    }
    for (auto& msg : batch) {
      if (auto* write = std::get_if<WriteMsg>(&msg)) {
        ++handled;
        files.write_line(write->path, write->line);
        if (!files.dirty()) {
          channel->set_flushed(handled);
        } else if (!flush_due) {
          // Set by the first buffered line and not moved by later ones: with an interval of 200
          // ms, lines at 0 and 150 are both due at 200.
          flush_due = Clock::now() + interval;
        }
      } else if (auto* request = std::get_if<FlushMsg>(&msg)) {
        flush();
        if (request->ack) request->ack->set_value();
      } else if (auto* release = std::get_if<ReleaseMsg>(&msg)) {
        files.release(release->paths);
      } else if (auto* stop = std::get_if<ShutdownMsg>(&msg)) {
        if (ending) {
          // The first shutdown keeps its acknowledgement until the final flush; a further one is
          // answered at once.
          stop->ack.set_value();
        } else {
          ending = true;
          files.draining();
          shutdown_ack = std::move(stop->ack);
        }
      }
    }
    batch.clear();
    // Under steady traffic take_all may keep returning messages and never time out, so the
    // deadline is checked here as well.
    if (flush_due && Clock::now() >= *flush_due) flush();
  }
  if (config.sync_on_close) {
    files.sync_all();
    channel->set_flushed(handled);
  } else {
    flush();
  }
  // Comes after the final write and set_flushed, so whoever waits on it finds the lines already
  // handled.
  if (shutdown_ack) shutdown_ack->set_value();
  channel->close_receiver();
}

}  // namespace zelk::logs
