// The files compiled into the executable: the page's scripts, styles, fonts, documents and the
// runner's API description, served under /static/, plus the page template.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kova::assets {

struct Entry {
  std::string_view name;     // e.g. "css/dashboard.css"
  std::string_view content;  // bytes in read-only data
  std::string_view gzip;     // the same bytes gzip-encoded; empty when that saves nothing
  std::string_view brotli;   // Brotli-encoded; empty unless smaller than the gzip form
  std::string_view version;  // 16 hex digits of the content's SHA-256
};

// Every stored file, sorted by name in byte order.
const std::span<const Entry> entries();

// Exact, case-sensitive lookup of a store name.
std::optional<std::string_view> find(std::string_view name);
const Entry* find_entry(std::string_view name);

// MIME type for a requested path by its extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

// Where stored bytes lie in the executable file itself, so that large files can go to a socket
// with sendfile from the file's page cache instead of being copied through a write.
struct FileRange {
  int fd;  // the executable, open for reading for the life of the process
  std::uint64_t offset;
};
// The range of `content` (bytes of this store) in the executable; none when it cannot be told
// (no /proc, data not backed by the file) and the bytes must be written from memory.
std::optional<FileRange> file_range(std::string_view content);

// The dashboard page template, with its {{base_path}} and {{user}} markers.
std::string_view index_template();

}  // namespace kova::assets
