// The dashboard page: base path from X-Forwarded-Prefix, the user label, escaping, and the
// rendered markup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets.hpp"
#include "routes.hpp"

namespace kova::routes {
namespace {

// Turns an optional value into the pointer that base_path_from_header takes, where null means the
// header is absent.
std::string base_path(std::optional<std::string_view> header) {
  return base_path_from_header(header ? &*header : nullptr);
}

TEST(BasePath, FollowsTheForwardedPrefixRules) {
  const struct {
    const char* name;
    std::optional<std::string_view> header;
    const char* expected;
  } cases[] = {
      {"no header", std::nullopt, ""},
      {"empty", "", ""},
      {"trailing slash", "/apps/runner/", "/apps/runner"},
      {"no leading slash", "apps/runner", "/apps/runner"},
      {"spaces around", " /x// ", "/x"},
      {"tabs around", "\t/x\t", "/x"},
      {"only spaces", "   ", ""},
      {"lone slash", "/", ""},
      {"three slashes", "///", ""},
      {"byte above 127", "/caf\xC3\xA9", ""},
      {"control byte", "/x\x01", ""},
      {"DEL", "/x\x7F", ""},
      {"inner characters kept", "/a b//c/../d", "/a b//c/../d"},
      {"inner backslash kept", "/a\\b", "/a\\b"},
      {"quote kept for escaping", "/a\"b", "/a\"b"},
      // A leading run of "/" and "\" must not leave a protocol-relative URL.
      {"double slash host", "//evil.example", "/evil.example"},
      {"slash backslash host", "/\\evil.example", "/evil.example"},
      {"backslashes host", "\\\\evil.example", "/evil.example"},
      {"backslash slash host", "\\/evil.example/", "/evil.example"},
      {"padded slash run", " ///x/ ", "/x"},
      {"slash and backslash only", "/\\", ""},
      // Browsers drop tabs from URLs, so tabs inside the run must not keep it apart.
      {"tab between slashes", "/\t/evil.example", "/evil.example"},
      {"tabs around backslash", "/\t\\\t/evil.example", "/evil.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_path(c.header), c.expected) << c.name;
}

// Only ", &, ', < and > change, each to a decimal reference; all other bytes, 0xFF and backslash
// included, pass through unchanged.
TEST(Escaping, WritesTheFiveCharactersAsNumericReferences) {
  std::string out;
  append_escaped(out, "a\"b&c'd<e>f caf\xC3\xA9 \xFF/\\");
  EXPECT_EQ(out, "a&#34;b&#38;c&#39;d&#60;e&#62;f caf\xC3\xA9 \xFF/\\");
}

// Sets or unsets USER for one test and restores it afterwards.
class UserEnv {
 public:
  // Saves USER before changing it; a null value unsets USER for the length of the test.
  explicit UserEnv(const char* value) {
    if (const char* old = std::getenv("USER")) saved_ = old;
    if (value)
      ::setenv("USER", value, 1);
    else
      ::unsetenv("USER");
  }
  ~UserEnv() {
    if (saved_)
      ::setenv("USER", saved_->c_str(), 1);
    else
      ::unsetenv("USER");
  }

 private:
  // Empty when USER was unset, so the destructor unsets it again instead of setting it.
  std::optional<std::string> saved_;
};

// An empty USER is shown empty, not as anon. anon appears for an unset USER or for a value ending
// in the byte 0xFF, while a value with a two-byte character is shown unchanged.
TEST(UserLabel, UsesUserOrAnon) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {
      {"alice", "alice"},  {"", ""}, {nullptr, "anon"}, {"j\xC3\xBCrgen", "j\xC3\xBCrgen"},
      {"bad\xFF", "anon"},
  };
  for (const auto& c : cases) {
    // Each iteration's guard restores USER before the next iteration sets it.
    UserEnv env(c.value);
    EXPECT_EQ(user_label(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

// These are the asset URLs in the order the page must reference them, without the base prefix or
// the version query.
const std::vector<std::string> asset_paths = {
    "/static/favicon.svg",
    "/static/css/bootstrap.min.css",
    "/static/css/bootstrap-icons.min.css",
    "/static/css/unpoly.min.css",
    "/static/css/highlight-github-dark.min.css",
    "/static/css/dashboard.css",
    "/static/css/bootstrap-icons-subset.css",
    "/static/js/bootstrap.bundle.min.js",
    "/static/js/chart.umd.min.js",
    "/static/js/unpoly.min.js",
    "/static/js/marked.min.js",
    "/static/js/highlight.min.js",
    "/static/js/hljs-rust.min.js",
    "/static/js/hljs-bash.min.js",
    "/static/js/hljs-shell.min.js",
    "/static/js/hljs-yaml.min.js",
    "/static/js/hljs-json.min.js",
    "/static/js/hljs-toml.min.js",
    "/static/js/hljs-ini.min.js",
    "/static/js/hljs-dockerfile.min.js",
    "/static/js/kova-window-route.js",
    "/static/js/log-viewer.js",
    "/static/js/session-table.js",
    "/static/js/transport.js",
    "/static/js/dashboard.js",
};

// An asset path as the page references it: with the file's current version as its query, so
// that browsers may keep it for good.
std::string versioned(const std::string& path) {
  // Drops the /static/ prefix to get the store name. A missing entry records a failure and yields
  // version ?, so the comparison fails instead of dereferencing null.
  const auto* entry = assets::find_entry(path.substr(std::string_view("/static/").size()));
  EXPECT_TRUE(entry) << path;
  return path + "?v=" + (entry ? std::string(entry->version) : std::string("?"));
}

// Every href/src value of the page, in document order.
std::vector<std::string> urls(const std::string& page) {
  std::vector<std::string> out;
  // Captures the value of each double-quoted href or src attribute that follows whitespace; the
  // regex is static, so it is compiled once.
  static const std::regex attr(R"re(\s(?:href|src)="([^"]*)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), attr), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Searching again one byte past each match counts overlapping occurrences: "aaa" holds "aa"
  // twice.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

std::string render(std::string base, std::string user) {
  // An empty result records a failure and returns an empty page, so later checks fail instead of
  // dereferencing an empty optional.
  auto text = IndexTemplate{std::move(base), std::move(user)}.render();
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string{};
}

TEST(Page, PrefixesEveryAssetUrlInOrder) {
  for (std::string base : {"", "/apps/runner", "/a b"}) {
    std::string page = render(base, "alice");
    EXPECT_NE(page.find("<meta name=\"base-path\" content=\"" + base + "\">"), std::string::npos)
        << base;
    std::vector<std::string> expected;
    for (const auto& p : asset_paths) expected.push_back(base + versioned(p));
    std::vector<std::string> found;
    for (const auto& u : urls(page)) {
      // Only URLs containing /static/ are compared; other href or src values are left out.
      if (u.find("/static/") != std::string::npos) found.push_back(u);
    }
    EXPECT_EQ(found, expected) << base;
    EXPECT_EQ(page.find("{{"), std::string::npos);
  }
}

TEST(Page, HasTheCompleteMarkupWithUniqueIds) {
  std::string page = render("", "alice");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("</html>"), std::string::npos);
  static const std::regex id_attr(R"re(\sid="([^"]*)")re");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(page.begin(), page.end(), id_attr), end; it != end; ++it)
    ids.push_back((*it)[1]);
  std::set<std::string> unique(ids.begin(), ids.end());
  // Both sizes must be 130, so no id may repeat, and adding or removing an id changes the expected
  // total.
  EXPECT_EQ(ids.size(), 130u);
  EXPECT_EQ(unique.size(), 130u);
  for (const char* id :
       {"status-dot", "detail-log-viewer", "detail-script-toggle", "detail-script-wrap",
        "token-prompt", "token-input", "search-open-btn", "tab-search", "tab-compare",
        "sessions-compare-btn", "detail-compare-btn", "detail-notify-toggle", "logs-notify-toggle",
        "notify-failures-toggle", "detail-export-btn", "logs-status-banner", "logs-result"})
    EXPECT_TRUE(unique.count(id)) << id;
}

TEST(Page, EscapesThePrefixAtEveryPlace) {
  std::string page = render("/a\"b<'&>", "alice");
  // The escaped prefix appears 26 times, 25 of them in the asset URLs checked below, and the raw
  // prefix never appears.
  EXPECT_EQ(count(page, "/a&#34;b&#60;&#39;&#38;&#62;"), 26u);
  EXPECT_EQ(count(page, "/a\"b"), 0u);
  // Attributes stay well-formed: each URL is exactly the escaped prefix and its path.
  std::vector<std::string> found;
  for (const auto& u : urls(page)) {
    if (u.find("/static/") != std::string::npos) found.push_back(u);
  }
  ASSERT_EQ(found.size(), asset_paths.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i], "/a&#34;b&#60;&#39;&#38;&#62;" + versioned(asset_paths[i]));
  }
}

TEST(Page, ShowsTheUserLabelEscaped) {
  // The label follows the person icon directly and is escaped. The < after it begins the closing
  // tag, so an empty label puts </span> right after the icon.
  const std::string icon = "<i class=\"bi bi-person-fill me-1\"></i>";
  const struct {
    const char* user;
    const char* shown;
  } cases[] = {
      {"alice", "alice<"},
      {"", "</span>"},
      {"<b>&co", "&#60;b&#62;&#38;co<"},
      {"j\xC3\xBCrgen", "j\xC3\xBCrgen<"},
  };
  for (const auto& c : cases) {
    std::string page = render("/p", c.user);
    auto at = page.find(icon);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(page.substr(at + icon.size(), std::string_view(c.shown).size()), c.shown) << c.user;
    // A label that holds markup must not change the number of asset URLs under the base.
    EXPECT_EQ(count(page, "/p/static/"), 25u);
  }
}

// index takes its values from the request fields and the environment: no X-Forwarded-Prefix gives
// an empty base, and an unset USER gives the label anon.
TEST(IndexHandler, DerivesTheValuesFromTheRequest) {
  UserEnv env(nullptr);
  bhttp::fields none;
  auto plain = index(none);
  EXPECT_EQ(plain.status, 200u);
  // Made per request: revalidated on every use, and sent as it is to a client that names no
  // encoding.
  ASSERT_EQ(plain.headers.size(), 3u);
  EXPECT_EQ(plain.headers[0].name, "Content-Type");
  EXPECT_EQ(plain.headers[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(plain.headers[1].name, "Vary");
  EXPECT_EQ(plain.headers[1].value, "Accept-Encoding");
  EXPECT_EQ(plain.headers[2].name, "Cache-Control");
  EXPECT_EQ(plain.headers[2].value, "no-cache");
  EXPECT_NE(plain.body.find("content=\"\">"), std::string::npos);
  EXPECT_NE(plain.body.find("</i>anon</span>"), std::string::npos);
  // The body equals direct rendering with the derived values, so index adds nothing else to the
  // page.
  EXPECT_EQ(plain.body, render("", "anon"));

  // Field names are case-insensitive, so both inserts add the same field twice; the first value is
  // used, with its trailing slash trimmed.
  bhttp::fields twice;
  twice.insert("x-forwarded-prefix", "/apps/runner/");
  twice.insert("X-Forwarded-Prefix", "/other");
  auto page = index(twice);
  EXPECT_EQ(page.body, render("/apps/runner", "anon"));
  EXPECT_NE(page.body.find("href=\"/apps/runner/static/favicon.svg?v="), std::string::npos);

  // The header goes through the same base-path rules, so the double slash collapses to one.
  bhttp::fields evil;
  evil.insert("X-Forwarded-Prefix", "//evil.example");
  EXPECT_EQ(index(evil).body, render("/evil.example", "anon"));
}

// The payloads must match byte for byte, with keys in alphabetical order and Content-Type as the
// only header.
TEST(Documents, HealthAndDiscoveryAreByteExact) {
  auto h = health();
  EXPECT_EQ(h.status, 200u);
  ASSERT_EQ(h.headers.size(), 1u);
  EXPECT_EQ(h.headers[0].name, "Content-Type");
  EXPECT_EQ(h.headers[0].value, "application/json");
  EXPECT_EQ(h.payload(), R"({"service":"kova_runner_rhai","status":"ok","version":"0.5.0"})");

  auto d = kovaservice_discovery();
  EXPECT_EQ(d.status, 200u);
  ASSERT_EQ(d.headers.size(), 1u);
  EXPECT_EQ(d.headers[0].value, "application/json");
  EXPECT_EQ(
      d.payload(),
      R"({"description":"Web admin interface for the kova_runner_rhai_server","name":"kova_runner_rhai",)"
      R"("protocol":"ui","socket":"ui","title":"Kova Runner Rhai Dashboard","version":"0.5.0"})");
}

}  // namespace
}  // namespace kova::routes
