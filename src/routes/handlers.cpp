#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "assets.hpp"
#include "routes.hpp"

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

// Rendered pages for the (base path, user) pairs seen so far. An entry is never changed or freed,
// so its text can go out as a body that lives for the whole process, without rendering again.
// The first few pairs are kept; any pair past them is rendered per request, so a client that
// varies its prefix cannot make this grow.
class PageCache {
 public:
  struct Entry {
    std::string base_path;
    std::string user;
    std::string page;
  };

  const Entry* find(std::string_view base_path, std::string_view user) const {
    for (const auto& slot : slots_) {
      const Entry* e = slot.load(std::memory_order_acquire);
      if (!e) return nullptr;
      if (e->base_path == base_path && e->user == user) return e;
    }
    return nullptr;
  }

  // Keeps `page` if there is room; gives the kept entry, or nullptr when full.
  const Entry* add(std::string&& base_path, std::string&& user, std::string&& page) {
    std::lock_guard lock(add_mutex_);
    if (const Entry* e = find(base_path, user)) return e;
    for (auto& slot : slots_) {
      if (slot.load(std::memory_order_relaxed)) continue;
      auto* e = new Entry{std::move(base_path), std::move(user), std::move(page)};
      slot.store(e, std::memory_order_release);
      return e;
    }
    return nullptr;
  }

 private:
  std::array<std::atomic<const Entry*>, 8> slots_{};
  std::mutex add_mutex_;
};

PageCache& page_cache() {
  static PageCache* cache = new PageCache;  // lives as long as the bodies it hands out
  return *cache;
}

}  // namespace

Response health() {
  return json(R"({"service":"kova_runner_rhai","status":"ok","version":"0.5.0"})");
}

Response kovaservice_discovery() {
  return json(
      R"({"description":"Web admin interface for the kova_runner_rhai_server","name":"kova_runner_rhai",)"
      R"("protocol":"ui","socket":"ui","title":"Kova Runner Rhai Dashboard","version":"0.5.0"})");
}

Response index(const bhttp::fields& headers) {
  auto it = headers.find("X-Forwarded-Prefix");
  std::string_view prefix;
  if (it != headers.end()) prefix = it->value();
  IndexTemplate page{base_path_from_header(it != headers.end() ? &prefix : nullptr), user_label()};
  Response r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  auto& cache = page_cache();
  const PageCache::Entry* kept = cache.find(page.base_path, page.user);
  if (!kept) {
    auto text = page.render();
    if (!text) return http::text_response(500, "template render error: " + text.error().message());
    kept = cache.add(std::move(page.base_path), std::move(page.user), std::move(*text));
    if (!kept) {
      r.body = std::move(*text);
      return r;
    }
  }
  r.static_body = kept->page;
  return r;
}

Response static_files(std::string_view path) {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  auto content = assets::find(name);
  Response r;
  if (!content) {
    r.status = 404;
    return r;
  }
  r.headers.push_back({"Content-Type", std::string(assets::content_type(path))});
  r.static_body = *content;
  return r;
}

http::Router router() {
  using bhttp::verb;
  http::Router r;
  r.route(verb::get, "/", immediate([](Request& req) { return index(req.headers); }))
      .route(verb::get, "/health", immediate([](Request&) { return health(); }))
      .route(verb::get, "/.well-known/kovaservice.json",
             immediate([](Request&) { return kovaservice_discovery(); }))
      .route(verb::get, "/static/{*path}",
             immediate([](Request& req) { return static_files(req.param); }));
  return r;
}

}  // namespace kova::routes
