#include "assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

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

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string_view> find(std::string_view name) {
  auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == all.end() || it->name != name) return std::nullopt;
  return it->content;
}

std::string_view content_type(std::string_view path) {
  constexpr std::string_view fallback = "application/octet-stream";
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return fallback;
  std::string ext(last.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  auto it = std::lower_bound(mime_table.begin(), mime_table.end(), ext,
                             [](const auto& row, const std::string& e) { return row.first < e; });
  if (it == mime_table.end() || it->first != ext) return fallback;
  return it->second;
}

}  // namespace kova::assets
