#include "logs/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/folders.hpp"
#include "base/text.hpp"
#include "logs/line.hpp"

namespace zelk::logs {

namespace {

// Writes all of `bytes`; the error number of the first failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

struct FileSet::OpenFile {
  int fd = -1;
  std::string buffer;  // grows with use, up to write_buffer_bytes
  std::uint64_t size = 0;
  std::string source;
  std::vector<std::uint32_t> noted_jobs;  // jobs already in the index for this file

  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int write_out() {
    if (buffer.empty()) return 0;
    const int error = write_all(fd, buffer);
    buffer.clear();
    return error;
  }
};

FileSet::FileSet(const LoggerConfig& config, std::shared_ptr<SourceIndex> index)
    : config_(config), index_(std::move(index)) {}

FileSet::~FileSet() { flush_all(); }

void FileSet::touch(const std::string& path) {
  if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
  lru_.push_front(path);
}

void FileSet::close(const std::string& path, bool write_out) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  if (!it->second->buffer.empty()) --dirty_;
  if (write_out) it->second->write_out();
  files_.erase(it);
}

Result<void, std::string> FileSet::write_line(const std::string& path, std::string_view line) {
  auto it = files_.find(path);
  if (it != files_.end()) {
    touch(path);
  } else {
    if (auto made = make_folders(std::filesystem::path(path).parent_path().string()); !made)
      return unexpected(os_error(made.error()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(os_error(errno));
    auto file = std::make_unique<OpenFile>();
    file->fd = fd;
    struct stat st{};
    if (::fstat(fd, &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
    // The path is the root, the source's parts as folders, then "/MM-DD.log".
    const auto tail = path.size() - config_.dir.size() - 1 - 10;
    file->source = path.substr(config_.dir.size() + 1, tail);
    std::replace(file->source.begin(), file->source.end(), '/', '.');
    index_->opened(file->source);
    it = files_.emplace(path, std::move(file)).first;
    touch(path);
    const auto max_open = std::max<std::uint64_t>(config_.max_open_files, 1);
    while (files_.size() > max_open && !lru_.empty()) {
      auto oldest = std::move(lru_.back());
      lru_.pop_back();
      close(oldest, true);
    }
  }
  auto& file = *it->second;
  const auto capacity = static_cast<std::size_t>(config_.write_buffer_bytes);
  if (file.buffer.size() + line.size() > capacity && !file.buffer.empty()) {
    --dirty_;
    if (int error = file.write_out()) return unexpected(os_error(error));
  }
  if (line.size() >= capacity) {
    if (int error = write_all(file.fd, line)) return unexpected(os_error(error));
  } else {
    if (file.buffer.empty()) ++dirty_;
    file.buffer += line;
  }
  file.size += line.size();
  note_jobs(file, line);
  if (file.size >= config_.max_file_bytes) return rotate(path);
  return {};
}

void FileSet::note_jobs(OpenFile& file, std::string_view line) {
  const auto noted = file.noted_jobs.size();
  line_job_tags(line, file.noted_jobs);
  for (auto k = noted; k < file.noted_jobs.size(); ++k) index_->note_job(file.source, file.noted_jobs[k]);
}

Result<void, std::string> FileSet::rotate(const std::string& path) {
  close(path, true);
  if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
  const auto keep = config_.max_rotated_files;
  if (keep == 0) return {};
  if (auto last = rotated_path(path, keep); exists(last)) ::unlink(last.c_str());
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
  for (auto& [path, file] : files_) file->write_out();
  dirty_ = 0;
}

void FileSet::sync_all() {
  for (auto& [path, file] : files_) {
    file->write_out();
    ::fsync(file->fd);
  }
  dirty_ = 0;
}

void FileSet::release(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    close(path, false);
    if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
  }
}

void writer_thread_main(std::shared_ptr<WriterChannel> channel, LoggerConfig config,
                        std::shared_ptr<SourceIndex> index) {
  using Clock = WriterChannel::Clock;
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));
  FileSet files(config, std::move(index));
  std::deque<WriterMsg> batch;
  std::uint64_t handled = 0;                   // lines taken from the queue
  std::optional<Clock::time_point> flush_due;  // when the oldest buffered line has waited long enough
  std::optional<std::promise<void>> shutdown_ack;
  bool ending = false;

  const auto flush = [&] {
    files.flush_all();
    channel->set_flushed(handled);
    flush_due.reset();
  };

  while (true) {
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
        if (auto r = files.write_line(write->path, write->line); !r) {
          fmt::print(stderr, "zelk-logger: write failed{}: {}\n", ending ? " during drain" : "", r.error());
        }
        if (!files.dirty()) {
          channel->set_flushed(handled);
        } else if (!flush_due) {
          flush_due = Clock::now() + interval;
        }
      } else if (auto* request = std::get_if<FlushMsg>(&msg)) {
        flush();
        if (request->ack) request->ack->set_value();
      } else if (auto* release = std::get_if<ReleaseMsg>(&msg)) {
        files.release(release->paths);
      } else if (auto* stop = std::get_if<ShutdownMsg>(&msg)) {
        if (ending) {
          stop->ack.set_value();
        } else {
          ending = true;
          shutdown_ack = std::move(stop->ack);
        }
      }
    }
    batch.clear();
    if (flush_due && Clock::now() >= *flush_due) flush();
  }
  if (config.sync_on_close) {
    files.sync_all();
    channel->set_flushed(handled);
  } else {
    flush();
  }
  if (shutdown_ack) shutdown_ack->set_value();
  channel->close_receiver();
}

}  // namespace zelk::logs
