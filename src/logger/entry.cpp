#include "entry.hpp"

#include <array>
#include <charconv>

namespace kova::logger {

LogEntry::LogEntry(std::string_view src_, std::uint8_t level_, std::string content_)
    : src(src_), content(std::move(content_)), timestamp(epoch_now()), level(level_) {}

std::uint32_t epoch_now() noexcept {
    return static_cast<std::uint32_t>(wall_seconds({}));
}

namespace {

constexpr std::size_t kMaxParts = 3;

// Validates src and splits it into its parts; on success fills parts and returns count.
LoggerResult<std::size_t> split_src(std::string_view src, std::array<std::string_view, kMaxParts>& parts) {
    if (src.empty()) return LoggerError::invalid_src(std::string());
    std::size_t count = 0;
    bool bad = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = src.find('.', start);
        const std::string_view part = src.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                      : dot - start);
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

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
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
                   ((p[i + 2] >= 0x80 && p[i + 2] <= 0x8A) || p[i + 2] == 0xA8 || p[i + 2] == 0xA9 || p[i + 2] == 0xAF)) {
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

void append_sanitized(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const std::size_t j = text.find_first_of("\t\n\r", i);
        if (j == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, j - i));
        switch (text[j]) {
        case '\t':
            out.push_back(' ');
            i = j + 1;
            break;
        case '\n':
            out.append("[BR]");
            i = j + 1;
            break;
        default:  // '\r', taking a following '\n' with it
            out.append("[BR]");
            i = j + 1;
            if (i < n && text[i] == '\n') ++i;
            break;
        }
    }
}

}  // namespace

LoggerResult<std::filesystem::path> src_to_dir(const std::filesystem::path& root, std::string_view src) {
    std::array<std::string_view, kMaxParts> parts;
    auto count = split_src(src, parts);
    if (!count) return count.error();
    std::filesystem::path dir = root;
    for (std::size_t i = 0; i < *count; ++i) dir /= parts[i];
    return dir;
}

LoggerResult<std::filesystem::path> src_to_path_for_date(const std::filesystem::path& root, std::string_view src,
                                                         std::string_view date_label) {
    auto dir = src_to_dir(root, src);
    if (!dir) return dir;
    std::string name(date_label);
    name += ".log";
    *dir /= name;
    return dir;
}

LoggerResult<std::filesystem::path> src_to_path(const std::filesystem::path& root, std::string_view src,
                                                const WallClock& clock) {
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

std::string format_line(const LogEntry& entry, const WallClock& clock) {
    std::string line;
    std::size_t tags_len = 1;
    for (const auto& t : entry.tags) tags_len += t.size() + 1;
    line.reserve(32 + tags_len + entry.content.size() + entry.content.size() / 8);
    const std::uint32_t ts =
        entry.timestamp != 0 ? entry.timestamp : static_cast<std::uint32_t>(wall_seconds(clock));
    append_number(line, ts);
    line.push_back('\t');
    append_number(line, entry.ref_id);
    line.push_back('\t');
    append_number(line, entry.level);
    line.push_back('\t');
    if (entry.tags.empty()) {
        line.push_back('-');
    } else {
        for (std::size_t i = 0; i < entry.tags.size(); ++i) {
            if (i != 0) line.push_back(',');
            append_filtered_tag(line, entry.tags[i]);
        }
    }
    line.push_back('\t');
    append_sanitized(line, entry.content);
    line.push_back('\n');
    return line;
}

std::string sanitize_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_sanitized(out, text);
    return out;
}

}  // namespace kova::logger
