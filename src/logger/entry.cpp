#include "entry.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace kova::logger {

LogEntry::LogEntry(std::string_view src_, std::uint8_t level_, std::string content_)
    : src(src_), content(std::move(content_)), timestamp(epoch_now()), level(level_) {}

std::uint32_t epoch_now() noexcept {
  return static_cast<std::uint32_t>(wall_seconds({}));
}

namespace {

constexpr std::size_t kMaxParts = 3;

// Validates src and splits it into its parts; on success fills parts and returns count.
LoggerResult<std::size_t> split_src(std::string_view src,
                                    std::array<std::string_view, kMaxParts>& parts) {
  if (src.empty()) return LoggerError::invalid_src(std::string());
  std::size_t count = 0;
  bool bad = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = src.find('.', start);
    const std::string_view part =
        src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) bad = true;
    if (count < kMaxParts) parts[count] = part;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Empty parts and separators are refused before the number of parts is looked at.
  if (bad) return LoggerError::invalid_src(std::string(src));
  if (count > kMaxParts) return LoggerError::too_many_parts(std::string(src), count);
  return count;
}

// Appends tag without any Unicode White_Space character and without ",". Works on the
// UTF-8 bytes directly, so text that is not valid UTF-8 passes through untouched.
void append_filtered_tag(std::string& out, std::string_view tag) {
  const auto* p = reinterpret_cast<const unsigned char*>(tag.data());
  const std::size_t n = tag.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (!(c == ' ' || c == ',' || (c >= 0x09 && c <= 0x0D))) out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t skip = 0;
    if (c == 0xC2 && i + 1 < n && (p[i + 1] == 0x85 || p[i + 1] == 0xA0)) {
      skip = 2;  // U+0085, U+00A0
    } else if (c == 0xE1 && i + 2 < n && p[i + 1] == 0x9A && p[i + 2] == 0x80) {
      skip = 3;  // U+1680
    } else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 &&
               ((p[i + 2] >= 0x80 && p[i + 2] <= 0x8A) || p[i + 2] == 0xA8 || p[i + 2] == 0xA9 ||
                p[i + 2] == 0xAF)) {
      skip = 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    } else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x81 && p[i + 2] == 0x9F) {
      skip = 3;  // U+205F
    } else if (c == 0xE3 && i + 2 < n && p[i + 1] == 0x80 && p[i + 2] == 0x80) {
      skip = 3;  // U+3000
    }
    if (skip != 0) {
      i += skip;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
}

inline bool is_break_or_tab(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// First tab, LF or CR at or after p, or end. Skips eight bytes at a time while none of them
// is below 0x0E (a word test that is exact for "some byte below n" with n <= 0x80).
const char* find_break_or_tab(const char* p, const char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (((w - ones * 0x0E) & ~w & highs) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (is_break_or_tab(p[i])) return p + i;
      }
    }
    p += 8;
  }
  while (p != end && !is_break_or_tab(*p)) ++p;
  return p;
}

void append_sanitized(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const char* hit = find_break_or_tab(p, end);
    out.append(p, hit);
    if (hit == end) return;
    p = hit + 1;
    if (*hit == '\t') {
      out.push_back(' ');
    } else {
      out.append("[BR]");
      if (*hit == '\r' && p != end && *p == '\n') ++p;  // CR LF is one break
    }
  }
}

}  // namespace

std::size_t line_size_hint(const LogEntry& entry) noexcept {
  std::size_t n = 40 + entry.content.size() + entry.content.size() / 8;
  for (const auto& t : entry.tags) n += t.size() + 1;
  return n;
}

LoggerResult<std::filesystem::path> src_to_dir(const std::filesystem::path& root,
                                               std::string_view src) {
  std::array<std::string_view, kMaxParts> parts;
  auto count = split_src(src, parts);
  if (!count) return count.error();
  std::filesystem::path dir = root;
  for (std::size_t i = 0; i < *count; ++i) dir /= parts[i];
  return dir;
}

LoggerResult<std::filesystem::path> src_to_path_for_date(const std::filesystem::path& root,
                                                         std::string_view src,
                                                         std::string_view date_label) {
  auto dir = src_to_dir(root, src);
  if (!dir) return dir;
  std::string name(date_label);
  name += ".log";
  *dir /= name;
  return dir;
}

LoggerResult<std::filesystem::path> src_to_path(const std::filesystem::path& root,
                                                std::string_view src, const WallClock& clock) {
  return src_to_path_for_date(root, src, epoch_to_date_label(wall_seconds(clock)));
}

std::string epoch_to_date_label(std::uint64_t secs) {
  // Days since 1970-01-01 to a proleptic Gregorian month and day (H. Hinnant's civil_from_days).
  const std::uint64_t z = secs / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::string label(5, '-');
  label[0] = static_cast<char>('0' + month / 10);
  label[1] = static_cast<char>('0' + month % 10);
  label[3] = static_cast<char>('0' + day / 10);
  label[4] = static_cast<char>('0' + day % 10);
  return label;
}

void append_line(std::string& line, const LogEntry& entry, const WallClock& clock) {
  const std::uint32_t ts =
      entry.timestamp != 0 ? entry.timestamp : static_cast<std::uint32_t>(wall_seconds(clock));
  // The three numbers go through one small buffer and reach the line in one append.
  char head[40];
  char* p = std::to_chars(head, head + 10, ts).ptr;
  *p++ = '\t';
  p = std::to_chars(p, p + 10, entry.ref_id).ptr;
  *p++ = '\t';
  p = std::to_chars(p, p + 3, entry.level).ptr;
  *p++ = '\t';
  if (entry.tags.empty()) {
    *p++ = '-';
    line.append(head, p);
  } else {
    line.append(head, p);
    for (std::size_t i = 0; i < entry.tags.size(); ++i) {
      if (i != 0) line.push_back(',');
      append_filtered_tag(line, entry.tags[i]);
    }
  }
  line.push_back('\t');
  append_sanitized(line, entry.content);
  line.push_back('\n');
}

std::string format_line(const LogEntry& entry, const WallClock& clock) {
  std::string line;
  line.reserve(line_size_hint(entry));
  append_line(line, entry, clock);
  return line;
}

std::string sanitize_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_sanitized(out, text);
  return out;
}

}  // namespace kova::logger
