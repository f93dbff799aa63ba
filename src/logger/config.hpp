// Configuration record of the logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kova::logger {

// <home>/kova/var/logs, where home is $HOME if set and non-empty, else the user database's
// entry for the real user id, else /tmp. Creates nothing on disk.
std::filesystem::path default_root();

struct LoggerConfig {
  std::filesystem::path root;
  // Absent or 0: no rate limiting at all.
  std::optional<std::uint32_t> rate_limit_per_sec = 100;
  std::uint32_t rate_limit_burst = 200;
  std::uint32_t block_after_secs = 3;
  std::uint32_t block_secs = 30;
  std::uint64_t max_tracked_sources = 4096;
  std::uint64_t channel_capacity = 100000;
  std::uint64_t flush_interval_ms = 100;
  std::uint64_t write_buffer_bytes = 262144;
  std::uint64_t max_open_files = 128;
  std::uint64_t max_file_bytes = 268435456;
  std::uint64_t max_rotated_files = 8;
  bool fsync_on_shutdown = false;

  // The standard configuration, rooted at default_root() as it reads at this moment.
  static LoggerConfig defaults();
};

}  // namespace kova::logger
