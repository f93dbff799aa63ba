// The writer thread: the only code that touches log files. Buffers each open file, keeps a
// bounded set open (least recently written closed first), rotates by size, flushes when idle,
// and drains, flushes and acknowledges on shutdown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "logger/config.hpp"
#include "logger/details/channel.hpp"

namespace kova::logger {

// One open log file with its write buffer.
class OpenFile {
 public:
  OpenFile(int fd, std::size_t buffer_bytes, std::uint64_t size);
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();  // writes out the buffer (failures ignored) and closes

  // Appends a line: buffered when it fits, otherwise the buffer is written out first and a
  // line at least as long as the whole buffer goes straight to the file.
  std::error_code append(std::string_view line);
  // Writes out the buffer; on failure the buffered bytes are dropped.
  std::error_code write_out();
  std::error_code sync();

  std::uint64_t size = 0;  // bytes in the file, buffered ones included

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t used_ = 0;
};

struct WriterState {
  explicit WriterState(LoggerConfig cfg);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  LoggerConfig config;
  std::list<std::string> recency;  // most recently written first
  std::unordered_map<std::string, OpenFile, Hash, std::equal_to<>> files;
  // The entry written last; a steady stream to one file skips the table look-up.
  const std::string* last_path = nullptr;
  OpenFile* last_file = nullptr;
};

// Appends line to the file at path, opening, evicting and rotating as needed.
std::error_code write_record(WriterState& state, std::string_view path, std::string_view line);
inline std::error_code write_record(WriterState& state, const std::filesystem::path& path,
                                    std::string_view line) {
  return write_record(state, std::string_view(path.native()), line);
}
void touch(WriterState& state, std::string_view path);
void flush_all(WriterState& state);
void fsync_all(WriterState& state);
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t generation);

// Body of the writer thread; returns when the writer stops.
void run(Receiver rx, LoggerConfig config);

}  // namespace kova::logger
