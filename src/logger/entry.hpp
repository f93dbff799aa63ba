// Log records, where they are stored and how a record looks as a line of a log file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "errors.hpp"

namespace kova::logger {

struct LogEntry {
  // Copies src, takes content over; no tags, ref_id 0, timestamp epoch_now().
  LogEntry(std::string_view src, std::uint8_t level, std::string content);

  std::string src;                // dotted source name, one to three parts
  std::vector<std::string> tags;  // printed in column 4
  std::string content;
  std::uint32_t ref_id = 0;     // caller's own number, printed in column 2
  std::uint32_t timestamp = 0;  // seconds since the epoch; 0 means "when formatted"
  std::uint8_t level = 0;
};

// Seconds since the epoch truncated to 32 bits; 0 before the epoch.
std::uint32_t epoch_now() noexcept;

// root/p1[/p2[/p3]] for the source p1[.p2[.p3]].
LoggerResult<std::filesystem::path> src_to_dir(const std::filesystem::path& root,
                                               std::string_view src);

// The source directory joined with "<label>.log".
LoggerResult<std::filesystem::path> src_to_path_for_date(const std::filesystem::path& root,
                                                         std::string_view src,
                                                         std::string_view date_label);

// The source's file for the current UTC day of the given clock.
LoggerResult<std::filesystem::path> src_to_path(const std::filesystem::path& root,
                                                std::string_view src, const WallClock& clock = {});

// "MM-DD" of the UTC day holding the given second.
std::string epoch_to_date_label(std::uint64_t secs);

// The complete line with its final "\n": timestamp, ref_id, level, tags, content, tab-separated.
// A timestamp of 0 is replaced by the clock's current second.
std::string format_line(const LogEntry& entry, const WallClock& clock = {});

// A capacity that usually holds the entry's whole line.
std::size_t line_size_hint(const LogEntry& entry) noexcept;

// format_line appending to out, for callers that build the line into a larger buffer.
void append_line(std::string& out, const LogEntry& entry, const WallClock& clock = {});

// Tabs become spaces; LF, CR and CR LF become "[BR]".
std::string sanitize_content(std::string_view text);

}  // namespace kova::logger
