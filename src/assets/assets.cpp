/*
 * Looks up the stored files by name, picks a MIME type by extension, and tells where a stored
 * file's bytes lie in the executable on disk. find and find_entry binary-search the name-sorted
 * entries(); content_type lower-cases a path's last extension and binary-searches the sorted type
 * table. The first call to file_range builds one ExecutableImage that every later call reuses: the
 * executable's loadable segments, plus a descriptor of /proc/self/exe that is kept only if each
 * entry's leading bytes read back equal at their computed offsets.
 */
#include "assets.hpp"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kova::assets {
namespace {

// The common extension-to-type table, sorted by extension for binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> mime_table{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rhai", "text/plain"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"toml", "text/plain"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};

// The loadable segments of the executable, as addresses in memory and offsets in the file.
struct Segment {
  std::uintptr_t start;  // first byte in memory
  std::uintptr_t size;   // bytes backed by the file
  std::uint64_t offset;  // where they lie in the file
};

struct ExecutableImage {
  int fd = -1;
  std::vector<Segment> segments;
};

int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
  // The first object reported is the executable itself.
  auto& out = *static_cast<std::vector<Segment>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // dlpi_addr is the load bias, so with a bias of 0x1000 a segment whose p_vaddr is 0x2000
    // starts in memory at 0x3000.
    out.push_back({info->dlpi_addr + ph.p_vaddr, ph.p_filesz, ph.p_offset});
  }
  // A nonzero return stops dl_iterate_phdr, so objects reported after the executable are never
  // scanned.
  return 1;
}

std::optional<std::uint64_t> offset_in(const std::vector<Segment>& segments,
                                       std::string_view bytes) {
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const auto& s : segments) {
    // The whole view must lie in the file-backed part, tested by differences rather than sums:
    // with start 1000 and size 500, a 100-byte view at 1400 fits (500 - 400 = 100), but a 101-byte
    // view does not.
    if (at >= s.start && at - s.start <= s.size && s.size - (at - s.start) >= bytes.size()) {
      return s.offset + (at - s.start);
    }
  }
  return std::nullopt;
}

// Opened once; the descriptor stays valid even if the file on disk is later replaced.
ExecutableImage open_image() {
  ExecutableImage image;
  dl_iterate_phdr(collect_segments, &image.segments);
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return image;
  // Trust the mapping only if the file really holds the stored bytes where it says.
  bool same = !entries().empty();
  for (const auto& e : entries()) {
    const auto off = offset_in(image.segments, e.content);
    std::array<char, 64> probe;
    const std::size_t n = std::min(probe.size(), e.content.size());
    if (!off || ::pread(fd, probe.data(), n, static_cast<off_t>(*off)) != static_cast<ssize_t>(n) ||
        std::memcmp(probe.data(), e.content.data(), n) != 0) {
      same = false;
      break;
    }
  }
  if (same) {
    image.fd = fd;
  } else {
    ::close(fd);
  }
  return image;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const Entry* find_entry(std::string_view name) {
  auto all = entries();
  // Needs entries() sorted in the byte order that string_view's < compares.
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == all.end() || it->name != name) return nullptr;
  return &*it;
}

std::optional<std::string_view> find(std::string_view name) {
  const Entry* e = find_entry(name);
  if (!e) return std::nullopt;
  return e->content;
}

std::optional<FileRange> file_range(std::string_view content) {
  // Function-local static: opened and checked on the first call only.
  static const ExecutableImage image = open_image();
  if (image.fd < 0) return std::nullopt;
  const auto off = offset_in(image.segments, content);
  if (!off) return std::nullopt;
  return FileRange{image.fd, *off};
}

std::string_view content_type(std::string_view path) {
  constexpr std::string_view fallback = "application/octet-stream";
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  // A dot that is absent, first or last means no extension: ".bashrc" and "notes." get the
  // fallback, while "a/b.tar.gz" looks up "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return fallback;
  std::string ext(last.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  auto it = std::lower_bound(mime_table.begin(), mime_table.end(), ext,
                             [](const auto& row, const std::string& e) { return row.first < e; });
  if (it == mime_table.end() || it->first != ext) return fallback;
  return it->second;
}

}  // namespace kova::assets
