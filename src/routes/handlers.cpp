#include <algorithm>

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

}  // namespace

Response health() {
  return json(R"({"service":"kova_runner_rhai","status":"ok","version":"0.5.0"})");
}

Response kovaservice_discovery() {
  return json(
      R"({"description":"Web admin interface for the kova_runner_rhai_server","name":"kova_runner_rhai",)"
      R"("protocol":"ui","socket":"ui","title":"Kova Runner Rhai Dashboard","version":"0.5.0"})");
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
  r.body = std::move(*text);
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
  if (auto range = assets::file_range(*content)) {
    r.file_fd = range->fd;
    r.file_offset = range->offset;
  }
  return r;
}

http::Router router(const http::AccessPolicy& policy) {
  using bhttp::verb;
  using http::Access;
  // Only the page's own origin and the listed host shells may frame it (clickjacking).
  auto page = [ancestors = policy.frame_ancestor_list(), csp = policy.frame_ancestors_policy()](Request& req) {
    Response r = index(req.headers, ancestors);
    if (r.status == 200) r.headers.push_back({"Content-Security-Policy", csp});
    return r;
  };
  http::Router r;
  r.route(verb::get, "/", immediate(page), false, Access::local)
      .route(verb::get, "/health", immediate([](Request&) { return health(); }), false, Access::open)
      .route(verb::get, "/.well-known/kovaservice.json",
             immediate([](Request&) { return kovaservice_discovery(); }), false, Access::open)
      .route(verb::get, "/static/{*path}",
             immediate([](Request& req) { return static_files(req.param); }), false, Access::local);
  return r;
}

}  // namespace kova::routes
