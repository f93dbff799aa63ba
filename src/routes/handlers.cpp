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

Response index(const bhttp::fields& headers) {
  auto it = headers.find("X-Forwarded-Prefix");
  std::string_view prefix;
  if (it != headers.end()) prefix = it->value();
  IndexTemplate page{base_path_from_header(it != headers.end() ? &prefix : nullptr), user_label()};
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
