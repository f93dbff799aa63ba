#include <algorithm>

#include "assets.hpp"
#include "routes.hpp"
#include "version.hpp"

namespace kova::routes {
namespace {

using http::Reply;
using http::Request;
using http::Response;

Response json(std::string_view body) {
  Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.static_body = body;
  return r;
}

// Wraps a handler that answers at once.
template <class F>
http::Handler immediate(F f) {
  return [f](Request& req) -> awaitable<Reply> { co_return f(req); };
}

}  // namespace

Response health() {
  static const std::string body =
      R"({"service":"kova_runner_rhai","status":"ok","version":")" + std::string(version) + "\"}";
  return json(body);
}

Response kovaservice_discovery() {
  static const std::string body =
      R"({"description":"Web admin interface for the kova_runner_rhai_server","name":"kova_runner_rhai",)"
      R"("protocol":"ui","socket":"ui","title":"Kova Runner Rhai Dashboard","version":")" +
      std::string(version) + "\"}";
  return json(body);
}

Response index(const bhttp::fields& headers, std::string_view frame_ancestors) {
  auto it = headers.find("X-Forwarded-Prefix");
  std::string_view prefix;
  if (it != headers.end()) prefix = it->value();
  IndexTemplate page{base_path_from_header(it != headers.end() ? &prefix : nullptr), user_label(),
                     std::string(frame_ancestors)};
  auto text = page.render();
  if (!text) return http::text_response(500, "template render error: " + text.error().message());
  Response r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  // The page is made per request and names the current version of every file: a browser must
  // ask for it again each time, and gets it compressed when it can read that.
  const Coding coding = choose_coding(headers, true, true);
  std::optional<std::string> encoded;
  if (coding != Coding::identity) encoded = encode(*text, coding);
  if (encoded) {
    r.headers.push_back({"Content-Encoding", coding == Coding::brotli ? "br" : "gzip"});
    r.body = std::move(*encoded);
  } else {
    r.body = std::move(*text);
  }
  r.headers.push_back({"Vary", "Accept-Encoding"});
  r.headers.push_back({"Cache-Control", std::string(cache_revalidate)});
  return r;
}

namespace {

// The value of the parameter `key` in a query string, if present.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

Response static_files(std::string_view path, const bhttp::fields& headers, std::string_view query) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  const assets::Entry* entry = assets::find_entry(name);
  Response r;
  if (!entry) {
    r.status = 404;
    return r;
  }
  const Coding coding = choose_coding(headers, !entry->gzip.empty(), !entry->brotli.empty());
  std::string_view bytes = entry->content;
  // Each form has its own validator: a cache holding the gzip form must not be told that it
  // holds the Brotli one.
  std::string etag = "\"";
  etag += entry->version;
  if (coding == Coding::gzip) bytes = entry->gzip, etag += "-gz";
  if (coding == Coding::brotli) bytes = entry->brotli, etag += "-br";
  etag += '"';
  const bool varies = !entry->gzip.empty() || !entry->brotli.empty();
  // Only the URL that names the current content may be kept without asking; an old or made-up
  // version gets today's file, checked before each use.
  const bool versioned = query_value(query, "v") == entry->version;
  if (none_match(headers, etag)) {
    r.status = 304;
  } else {
    r.headers.push_back({"Content-Type", std::string(assets::content_type(path))});
    if (coding != Coding::identity) {
      r.headers.push_back({"Content-Encoding", coding == Coding::brotli ? "br" : "gzip"});
    }
    r.static_body = bytes;
    if (auto range = assets::file_range(bytes)) {
      r.file_fd = range->fd;
      r.file_offset = range->offset;
    }
  }
  if (varies) r.headers.push_back({"Vary", "Accept-Encoding"});
  r.headers.push_back({"ETag", std::move(etag)});
  r.headers.push_back(
      {"Cache-Control", std::string(versioned ? cache_versioned : cache_revalidate)});
  return r;
}

http::Router router(const http::AccessPolicy& policy) {
  using bhttp::verb;
  using http::Access;
  // Only the page's own origin and the listed host shells may frame it (clickjacking).
  auto page = [ancestors = policy.frame_ancestor_list(),
               csp = policy.frame_ancestors_policy()](Request& req) {
    Response r = index(req.headers, ancestors);
    if (r.status == 200) r.headers.push_back({"Content-Security-Policy", csp});
    return r;
  };
  http::Router r;
  r.route(verb::get, "/", immediate(page), false, Access::local)
      .route(verb::get, "/health", immediate([](Request&) { return health(); }), false,
             Access::open)
      .route(verb::get, "/.well-known/kovaservice.json",
             immediate([](Request&) { return kovaservice_discovery(); }), false, Access::open)
      .route(verb::get, "/static/{*path}", immediate([](Request& req) {
               return static_files(req.param, req.headers, req.query);
             }),
             false, Access::local);
  return r;
}

}  // namespace kova::routes
