// The embedded file store: its names, lookup, content types and the static-file responses.
#include "assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "routes.hpp"

namespace kova {
namespace {

// These are the names the store must hold, in byte order: "css/bootstrap-icons-subset.css" comes
// before "css/bootstrap-icons.min.css" because - sorts before the dot. A new embedded file has to
// be added here in its sorted place.
const std::vector<std::string_view> store_names = {
    "css/bootstrap-icons-subset.css",
    "css/bootstrap-icons.min.css",
    "css/bootstrap.min.css",
    "css/dashboard.css",
    "css/fonts/bootstrap-icons-subset.woff2",
    "css/fonts/bootstrap-icons.woff",
    "css/fonts/bootstrap-icons.woff2",
    "css/highlight-github-dark.min.css",
    "css/unpoly.min.css",
    "docs/architecture.md",
    "docs/embedding.md",
    "docs/overview.md",
    "docs/sessions.md",
    "favicon.svg",
    "js/bootstrap.bundle.min.js",
    "js/chart.umd.min.js",
    "js/compare-worker.js",
    "js/dashboard.js",
    "js/highlight.min.js",
    "js/hljs-bash.min.js",
    "js/hljs-dockerfile.min.js",
    "js/hljs-ini.min.js",
    "js/hljs-json.min.js",
    "js/hljs-rust.min.js",
    "js/hljs-shell.min.js",
    "js/hljs-toml.min.js",
    "js/hljs-yaml.min.js",
    "js/kova-window-route.js",
    "js/log-viewer.js",
    "js/marked.min.js",
    "js/search-worker.js",
    "js/session-table.js",
    "js/transport.js",
    "js/unpoly.min.js",
    "openrpc.docs.json",
    "openrpc.json",
};

TEST(Store, HoldsEveryFileSortedByName) {
  std::vector<std::string_view> names;
  for (const auto& e : assets::entries()) {
    names.push_back(e.name);
    EXPECT_FALSE(e.content.empty()) << e.name;
  }
  EXPECT_EQ(names, store_names);
}

// Sizes are byte counts of the stored content, so a library file that was changed or re-encoded on
// the way in shows as a mismatch.
TEST(Store, LibraryFilesHaveTheirPublishedSizes) {
  const struct {
    std::string_view name;
    std::size_t size;
  } cases[] = {
      {"css/bootstrap-icons.min.css", 87008},
      {"css/bootstrap.min.css", 232803},
      {"css/fonts/bootstrap-icons.woff", 180288},
      {"css/fonts/bootstrap-icons.woff2", 134044},
      {"css/highlight-github-dark.min.css", 1315},
      {"css/unpoly.min.css", 3344},
      {"js/bootstrap.bundle.min.js", 80721},
      {"js/chart.umd.min.js", 205475},
      {"js/highlight.min.js", 124980},
      {"js/hljs-bash.min.js", 3171},
      {"js/hljs-dockerfile.min.js", 521},
      {"js/hljs-ini.min.js", 1045},
      {"js/hljs-json.min.js", 516},
      {"js/hljs-rust.min.js", 2946},
      {"js/hljs-shell.min.js", 330},
      {"js/hljs-yaml.min.js", 1808},
      {"js/marked.min.js", 36521},
      {"js/unpoly.min.js", 174718},
  };
  for (const auto& c : cases) {
    auto content = assets::find(c.name);
    ASSERT_TRUE(content) << c.name;
    EXPECT_EQ(content->size(), c.size) << c.name;
  }
  // Binary data survives intact, NUL bytes included: a woff2 file starts with its signature.
  EXPECT_TRUE(assets::find("css/fonts/bootstrap-icons.woff2")->starts_with("wOF2"));
}

// The page takes its icons from a font cut down at build time; its stylesheet must name that
// font by the version the store gives it, or the URL would be revalidated on every load.
TEST(Store, IconSubsetStylesheetNamesItsFontByItsVersion) {
  const auto* font = assets::find_entry("css/fonts/bootstrap-icons-subset.woff2");
  const auto css = assets::find("css/bootstrap-icons-subset.css");
  ASSERT_TRUE(font && css);
  EXPECT_TRUE(font->content.starts_with("wOF2"));
  // The subset has to be under a tenth of the size of the full woff2 font.
  EXPECT_LT(font->content.size() * 10, assets::find("css/fonts/bootstrap-icons.woff2")->size());
  EXPECT_NE(css->find("font-family:bootstrap-icons;"), std::string_view::npos) << *css;
  EXPECT_NE(
      css->find("url(\"fonts/bootstrap-icons-subset.woff2?v=" + std::string(font->version) + "\")"),
      std::string_view::npos)
      << *css;
  // The stylesheet must restrict the face with a unicode-range starting U+F.
  EXPECT_NE(css->find("unicode-range:U+F"), std::string_view::npos) << *css;
}

// Names are matched byte for byte: no leading slash, no case folding, no collapsing of //, no
// resolving of . or .., no directory names and no prefix matches. "aaa" and "zzz" sort before and
// after every name.
TEST(Store, LookupIsExactAndCaseSensitive) {
  for (auto name : store_names) EXPECT_TRUE(assets::find(name)) << name;
  for (std::string_view name : {"", "/css/dashboard.css", "CSS/dashboard.css", "css/Dashboard.css",
                                "css//dashboard.css", "js/../css/dashboard.css", "./favicon.svg",
                                "css", "css/", "favicon.svg/", "favicon.sv", "zzz", "aaa"}) {
    EXPECT_FALSE(assets::find(name)) << name;
  }
}

// Only the extension after the last dot of the last path component counts, and its letters are
// compared without case. A component that starts with its only dot, ends in a dot, has no dot, or
// has an unknown extension gives application/octet-stream.
TEST(ContentType, FollowsTheExtensionOfTheLastComponent) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"css/dashboard.css", "text/css"},
      {"js/dashboard.js", "text/javascript"},
      {"docs/sessions.md", "text/markdown"},
      {"favicon.svg", "image/svg+xml"},
      {"css/fonts/bootstrap-icons.woff", "application/font-woff"},
      {"css/fonts/bootstrap-icons.woff2", "font/woff2"},
      {"openrpc.json", "application/json"},
      {"STYLE.CSS", "text/css"},
      {"a.Js", "text/javascript"},
      {"x.png", "image/png"},
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"dir/.hidden", "application/octet-stream"},
      {"dir.css/file", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"a.b.css", "text/css"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::content_type(c.path), c.type) << c.path;
}

// Every listed name must be served with status 200, headers in a fixed order, and the plain
// content as its payload.
TEST(StaticFiles, ServesHitsWithTheirTypeAndValidator) {
  for (auto name : store_names) {
    auto r = routes::static_files(name);
    EXPECT_EQ(r.status, 200u) << name;
    std::vector<std::string_view> header_names;
    for (const auto& h : r.headers) header_names.push_back(h.name);
    const auto* entry = assets::find_entry(name);
    ASSERT_TRUE(entry);
    // Without Accept-Encoding the file goes as it is; Vary only where another form exists.
    std::vector<std::string_view> expected = {"Content-Type", "Vary", "ETag", "Cache-Control"};
    // Vary sits at index 1, so removing it leaves Content-Type, ETag and Cache-Control.
    if (entry->gzip.empty() && entry->brotli.empty()) expected.erase(expected.begin() + 1);
    EXPECT_EQ(header_names, expected) << name;
    EXPECT_EQ(r.headers[0].value, assets::content_type(name));
    // ETag is second from the end in either list, and it holds the entry's version in double
    // quotes.
    EXPECT_EQ(r.headers.at(header_names.size() - 2).value,
              "\"" + std::string(entry->version) + "\"")
        << name;
    EXPECT_EQ(r.payload(), *assets::find(name)) << name;
  }
}

TEST(Store, EncodedFormsAreSmallerAndFontsHaveNone) {
  for (const auto& e : assets::entries()) {
    // Versions are sixteen lowercase hexadecimal characters.
    EXPECT_EQ(e.version.size(), 16u) << e.name;
    EXPECT_EQ(e.version.find_first_not_of("0123456789abcdef"), std::string_view::npos) << e.name;
    // Each kept form saves at least a twentieth over the next larger one.
    if (!e.gzip.empty()) EXPECT_LE(e.gzip.size() * 20, e.content.size() * 19) << e.name;
    // brotli is measured against gzip when a gzip form exists, otherwise against the content. With
    // 1000 bytes of content and 900 of gzip, brotli may be at most 855 bytes.
    if (!e.brotli.empty()) {
      EXPECT_LE(e.brotli.size() * 20, (e.gzip.empty() ? e.content.size() : e.gzip.size()) * 19)
          << e.name;
    }
  }
  // Text compresses; the fonts are compressed already.
  EXPECT_TRUE(assets::find_entry("css/fonts/bootstrap-icons.woff")->gzip.empty());
  EXPECT_TRUE(assets::find_entry("css/fonts/bootstrap-icons.woff")->brotli.empty());
  EXPECT_FALSE(assets::find_entry("css/bootstrap.min.css")->brotli.empty());
  EXPECT_FALSE(assets::find_entry("js/dashboard.js")->gzip.empty());
  EXPECT_TRUE(assets::find_entry("css/fonts/bootstrap-icons.woff2")->gzip.empty());
  EXPECT_TRUE(assets::find_entry("css/fonts/bootstrap-icons.woff2")->brotli.empty());
}

// Each backslash becomes a slash before lookup, so a leading backslash turns into a leading slash
// and misses, just as "/css/dashboard.css" does.
TEST(StaticFiles, BackslashesBecomeSlashesBeforeLookup) {
  auto r = routes::static_files("css\\dashboard.css");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.payload(), *assets::find("css/dashboard.css"));
  EXPECT_EQ(r.headers.at(0).value, "text/css");
  EXPECT_EQ(routes::static_files("css\\fonts\\bootstrap-icons.woff2").status, 200u);
  EXPECT_EQ(routes::static_files("\\css\\dashboard.css").status, 404u);
}

// The empty path, a case variant, a leading slash, .. and a directory name all miss.
TEST(StaticFiles, MissesAre404WithEmptyBodyAndNoType) {
  for (std::string_view path :
       {"", "CSS/dashboard.css", "/css/dashboard.css", "js/../css/dashboard.css", "css/missing.css",
        "index.html", "docs/", "docs"}) {
    auto r = routes::static_files(path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_TRUE(r.headers.empty()) << path;
    EXPECT_TRUE(r.payload().empty()) << path;
  }
}

}  // namespace
}  // namespace kova
