// The files compiled into the executable: the page's scripts, styles, fonts, documents and the
// runner's API description, served under /static/, plus the page template.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kova::assets {

struct Entry {
  std::string_view name;     // e.g. "css/dashboard.css"
  std::string_view content;  // bytes in read-only data
};

// Every stored file, sorted by name in byte order.
const std::span<const Entry> entries();

// Exact, case-sensitive lookup of a store name.
std::optional<std::string_view> find(std::string_view name);

// MIME type for a requested path by its extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

// The dashboard page template, with its {{base_path}} and {{user}} markers.
std::string_view index_template();

}  // namespace kova::assets
