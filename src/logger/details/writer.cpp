#include "logger/details/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "logger/errors.hpp"

namespace kova::logger {

namespace {

std::error_code last_os_error() {
  return {errno, std::system_category()};
}

std::error_code write_fully(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// One line on standard error, written with a single call so lines of threads do not mix.
void report(std::string_view prefix, const std::error_code& ec) {
  std::string text = "kova-logger: ";
  text += prefix;
  text += describe_os_error(ec);
  text += '\n';
  (void)write_fully(STDERR_FILENO, text.data(), text.size());
}

bool status_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Log files and the directories made for them are the user's alone, whatever the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Makes `name` in `dir` (0700 exactly) unless it exists; -1 with errno on failure.
int make_dir_at(int dir, const char* name) {
  if (::mkdirat(dir, name, kDirMode) == 0) {
    // The umask may have taken bits away; the new directory gets them back, not a link put in its
    // place.
    return ::fchmodat(dir, name, kDirMode, AT_SYMLINK_NOFOLLOW);
  }
  return errno == EEXIST ? 0 : -1;
}

// mkdir -p; -1 with errno on failure. Existing directories, and links to them, are taken as they
// are.
int make_dirs(const std::string& path) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix != "/" && make_dir_at(AT_FDCWD, prefix.c_str()) != 0) return -1;
  }
  return 0;
}

// Closes fd keeping errno as it was.
void close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Opens a log file for appending, creating it 0600 and missing directories 0700. Below the
// configured root nothing is followed through a symbolic link, the file included (and the file
// of a path outside the root too): a link planted in the log tree fails the open with ELOOP or
// ENOTDIR instead of sending the records to whatever it points at. Returns -1 with errno.
int open_log_file(const std::filesystem::path& root, std::string_view path) {
  const std::string& r = root.native();
  std::string base;
  std::string_view rest;
  if (!r.empty() && path.size() > r.size() && path.starts_with(r) &&
      (r.back() == '/' || path[r.size()] == '/')) {
    base = r;
    rest = path.substr(r.size());
  } else if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    base = path.substr(0, slash == 0 ? 1 : slash);
    rest = path.substr(slash + 1);
  } else {
    rest = path;
  }
  if (!base.empty() && make_dirs(base) != 0) return -1;
  int dir = ::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string name;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    name = rest.substr(start,
                       slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    if (name.empty()) continue;
    if (make_dir_at(dir, name.c_str()) != 0) {
      close_keeping_errno(dir);
      return -1;
    }
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close_keeping_errno(dir);
    if (next < 0) return -1;
    dir = next;
  }
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::openat(dir, name.c_str(), kAppend | O_CREAT | O_EXCL, kFileMode);
  if (fd >= 0 && ::fchmod(fd, kFileMode) != 0) {
    close_keeping_errno(fd);
    fd = -1;
  } else if (fd < 0 && errno == EEXIST) {
    fd = ::openat(dir, name.c_str(), kAppend);
  }
  close_keeping_errno(dir);
  return fd;
}

}  // namespace

OpenFile::OpenFile(int fd, std::size_t buffer_bytes, std::uint64_t initial_size)
    : size(initial_size),
      fd_(fd),
      buf_(buffer_bytes ? new char[buffer_bytes] : nullptr),
      cap_(buffer_bytes) {}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : size(other.size),
      fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      cap_(other.cap_),
      used_(std::exchange(other.used_, 0)) {}

OpenFile::~OpenFile() {
  if (fd_ < 0) return;
  (void)write_out();
  ::close(fd_);
}

std::error_code OpenFile::write_out() {
  if (used_ == 0) return {};
  const std::size_t n = used_;
  used_ = 0;
  return write_fully(fd_, buf_.get(), n);
}

std::error_code OpenFile::append(std::string_view line) {
  if (line.empty()) return {};
  if (line.size() <= cap_ - used_) {
    std::memcpy(buf_.get() + used_, line.data(), line.size());
    used_ += line.size();
    return {};
  }
  if (auto ec = write_out()) return ec;
  if (line.size() >= cap_) return write_fully(fd_, line.data(), line.size());
  std::memcpy(buf_.get(), line.data(), line.size());
  used_ = line.size();
  return {};
}

std::error_code OpenFile::sync() {
  if (auto ec = write_out()) return ec;
  if (::fsync(fd_) != 0) return last_os_error();
  return {};
}

WriterState::WriterState(LoggerConfig cfg) : config(std::move(cfg)) {
  // With no file allowed open, a record's own file would be closed before it is written.
  config.max_open_files = std::max<std::uint64_t>(config.max_open_files, 1);
}

void touch(WriterState& state, std::string_view path) {
  auto& list = state.recency;
  if (!list.empty() && list.front() == path) return;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == path) {
      list.splice(list.begin(), list, it);
      return;
    }
  }
  list.emplace_front(path);
}

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t generation) {
  std::string s = path.native();
  s += '.';
  s += std::to_string(generation);
  return s;
}

namespace {

void forget_last(WriterState& state) {
  state.last_path = nullptr;
  state.last_file = nullptr;
}

std::error_code rotate(WriterState& state, const std::filesystem::path& path) {
  const std::string& key = path.native();
  forget_last(state);
  state.files.erase(state.files.find(key));  // writes out and closes
  state.recency.remove(key);
  const std::uint64_t keep = state.config.max_rotated_files;
  if (keep == 0) return {};
  if (status_readable(rotated_path(path, keep))) (void)::unlink(rotated_path(path, keep).c_str());
  for (std::uint64_t i = keep - 1; i >= 1; --i) {
    const auto from = rotated_path(path, i);
    if (status_readable(from)) (void)::rename(from.c_str(), rotated_path(path, i + 1).c_str());
  }
  if (status_readable(path) && ::rename(path.c_str(), rotated_path(path, 1).c_str()) != 0)
    return last_os_error();
  return {};
}

}  // namespace

std::error_code write_record(WriterState& state, std::string_view path, std::string_view line) {
  OpenFile* file = nullptr;
  if (state.last_path != nullptr && *state.last_path == path) {
    file = state.last_file;  // already at the front of the recency list
  } else if (auto it = state.files.find(path); it != state.files.end()) {
    touch(state, path);
    file = &it->second;
    state.last_path = &it->first;
    state.last_file = file;
  } else {
    const int fd = open_log_file(state.config.root, path);
    if (fd < 0) return last_os_error();
    struct stat st;
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    forget_last(state);
    state.files.emplace(std::string(path), OpenFile(fd, state.config.write_buffer_bytes, size));
    touch(state, path);
    while (state.files.size() > state.config.max_open_files && !state.recency.empty()) {
      const std::string victim = std::move(state.recency.back());
      state.recency.pop_back();
      state.files.erase(victim);  // writes out (failure loses the data) and closes
    }
    auto opened = state.files.find(path);
    file = &opened->second;
    state.last_path = &opened->first;
    state.last_file = file;
  }

  if (auto ec = file->append(line)) return ec;
  file->size += line.size();
  if (file->size < state.config.max_file_bytes) return {};
  return rotate(state, std::filesystem::path(path));
}

void flush_all(WriterState& state) {
  for (auto& [path, file] : state.files) (void)file.write_out();
}

void fsync_all(WriterState& state) {
  for (auto& [path, file] : state.files) (void)file.sync();
}

void run(Receiver rx, LoggerConfig config) {
  WriterState state(std::move(config));
  const auto wait =
      std::chrono::milliseconds(std::max<std::uint64_t>(state.config.flush_interval_ms, 1));
  MsgBatch batch;

  auto finish = [&] {
    flush_all(state);
    if (state.config.fsync_on_shutdown) fsync_all(state);
  };
  // Writes everything already queued after a Shutdown, then acknowledges it.
  auto drain = [&](std::size_t from, std::size_t acks_used, std::promise<void> ack) {
    while (true) {
      for (std::size_t i = from; i < batch.size(); ++i) {
        const auto& item = batch.item(i);
        switch (item.kind) {
          case MsgBatch::Kind::Record:
            if (auto ec = write_record(state, batch.path(item), batch.line(item))) {
              report("write failed during drain: ", ec);
            }
            break;
          case MsgBatch::Kind::Flush:
            flush_all(state);
            break;
          case MsgBatch::Kind::Shutdown:
            batch.ack(acks_used++).set_value();
            break;
        }
      }
      batch.clear();
      from = 0;
      acks_used = 0;
      if (rx.try_recv_batch(batch) != RecvStatus::Got) break;
    }
    finish();
    ack.set_value();
  };

  while (true) {
    batch.clear();
    const RecvStatus status = rx.recv_batch(batch, wait);
    if (status == RecvStatus::Empty) {
      flush_all(state);
      continue;
    }
    if (status == RecvStatus::Closed) {
      finish();
      return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& item = batch.item(i);
      switch (item.kind) {
        case MsgBatch::Kind::Record:
          if (auto ec = write_record(state, batch.path(item), batch.line(item)))
            report("write failed: ", ec);
          break;
        case MsgBatch::Kind::Flush:
          flush_all(state);
          break;
        case MsgBatch::Kind::Shutdown:
          drain(i + 1, 1, std::move(batch.ack(0)));
          return;
      }
    }
  }
}

}  // namespace kova::logger
