#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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

// An answer made once and shared by the handler's copies.
std::shared_ptr<const http::Prepared> prepared(const Response& r) {
  return std::make_shared<const http::Prepared>(http::Prepared::of(r));
}

// A handler that answers at once: the server calls it without a coroutine.
template <class F>
http::ImmediateHandler immediate(F f) {
  return f;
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

namespace {

// The page's base path, from the proxy's X-Forwarded-Prefix.
std::string page_base_path(const bhttp::fields& headers) {
  auto it = headers.find("X-Forwarded-Prefix");
  std::string_view prefix;
  if (it != headers.end()) prefix = it->value();
  return base_path_from_header(it != headers.end() ? &prefix : nullptr);
}

Response index_page(std::string base_path, Coding coding, std::string_view frame_ancestors) {
  IndexTemplate page{std::move(base_path), user_label(), std::string(frame_ancestors)};
  auto text = page.render();
  if (!text) return http::text_response(500, "template render error: " + text.error().message());
  Response r;
  r.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  // The page names the current version of every file: a browser must ask for it again each
  // time, and gets it compressed when it can read that.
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

}  // namespace

Response index(const bhttp::fields& headers, std::string_view frame_ancestors) {
  return index_page(page_base_path(headers), choose_coding(headers, true, true), frame_ancestors);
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

namespace {

// Every answer a stored file can get, made at start-up, so that serving one is a lookup: by form
// (Coding), by whether the URL names the current version, and by whether the client's copy is
// current (304).
struct FileAnswers {
  std::array<std::string, 3> etags;  // by form
  std::array<std::array<std::array<http::Prepared, 2>, 2>, 3> answers;
};

std::vector<FileAnswers> prepare_files() {
  const auto all = assets::entries();
  std::vector<FileAnswers> files(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const assets::Entry& e = all[i];
    const std::string versioned_query = "v=" + std::string(e.version);
    for (const Coding coding : {Coding::identity, Coding::gzip, Coding::brotli}) {
      // Built by the same code that answers any other request, from a request that asks for
      // exactly this form.
      bhttp::fields headers;
      if (coding == Coding::gzip) headers.set(bhttp::field::accept_encoding, "gzip");
      if (coding == Coding::brotli) headers.set(bhttp::field::accept_encoding, "br");
      const int c = static_cast<int>(coding);
      if (choose_coding(headers, !e.gzip.empty(), !e.brotli.empty()) != coding) continue;
      for (const bool versioned : {false, true}) {
        const std::string_view query = versioned ? std::string_view(versioned_query) : "";
        Response full = static_files(e.name, headers, query);
        for (const auto& h : full.headers) {
          if (h.name == "ETag") files[i].etags[c] = h.value;
        }
        bhttp::fields cached = headers;
        cached.set(bhttp::field::if_none_match, files[i].etags[c]);
        files[i].answers[c][versioned][false] = http::Prepared::of(full);
        files[i].answers[c][versioned][true] =
            http::Prepared::of(static_files(e.name, cached, query));
      }
    }
  }
  return files;
}

// GET /static/{*path}: a prepared answer for every stored file; names with a backslash (read as
// a slash) and unknown names go the long way.
Response static_answer(const std::vector<FileAnswers>& files, const Request& req) {
  const std::string_view path = req.param;
  const assets::Entry* entry =
      path.find('\\') == std::string_view::npos ? assets::find_entry(path) : nullptr;
  if (!entry) return static_files(path, req.headers, req.query);
  const FileAnswers& f = files[static_cast<std::size_t>(entry - assets::entries().data())];
  const int c =
      static_cast<int>(choose_coding(req.headers, !entry->gzip.empty(), !entry->brotli.empty()));
  const bool versioned = query_value(req.query, "v") == entry->version;
  const bool current = none_match(req.headers, f.etags[c]);
  return f.answers[c][versioned][current].response();
}

}  // namespace

namespace {

// The page as answered for each base path and form, made at the first request for it: nothing
// else in it changes while the process runs (the user label comes from its environment, the
// framing policy from start-up), and making it, compressed as nearly every browser asks, costs
// hundreds of times more than sending it.
class PageAnswers {
 public:
  // Base paths kept. A proxy announces one; a client that invents prefixes gets pages made per
  // request beyond this, so the process never grows with what clients send.
  static constexpr std::size_t max_base_paths = 8;

  PageAnswers(std::string ancestors, std::string csp)
      : ancestors_(std::move(ancestors)), csp_(std::move(csp)) {}

  Response answer(const Request& req) {
    std::string base_path = page_base_path(req.headers);
    const Coding coding = choose_coding(req.headers, true, true);
    {
      const std::lock_guard lock(mutex_);
      if (const Entry* e = find(base_path, coding)) return e->prepared.response();
    }
    // Made outside the lock: compressing takes a while and the other workers need not wait.
    Response r = index_page(base_path, coding, ancestors_);
    if (r.status != 200) return r;
    r.headers.push_back({"Content-Security-Policy", csp_});
    const std::lock_guard lock(mutex_);
    if (const Entry* e = find(base_path, coding)) return e->prepared.response();
    const bool known = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.base_path == base_path; });
    if (!known && base_paths_ == max_base_paths) return r;
    base_paths_ += known ? 0 : 1;
    Entry& e = entries_.emplace_back();
    e.base_path = std::move(base_path);
    e.coding = coding;
    e.body = std::move(r.body);
    r.body.clear();
    r.static_body = e.body;
    e.prepared = http::Prepared::of(r);
    return e.prepared.response();
  }

 private:
  struct Entry {
    std::string base_path;
    Coding coding = Coding::identity;
    std::string body;
    http::Prepared prepared;  // its body is `body`
  };

  const Entry* find(std::string_view base_path, Coding coding) const {
    for (const Entry& e : entries_) {
      if (e.coding == coding && e.base_path == base_path) return &e;
    }
    return nullptr;
  }

  const std::string ancestors_;
  const std::string csp_;
  std::mutex mutex_;
  // Never shrinks: answers being sent point into it. At most three forms per base path.
  std::deque<Entry> entries_;
  std::size_t base_paths_ = 0;
};

}  // namespace

http::Router router(const http::AccessPolicy& policy) {
  using bhttp::verb;
  using http::Access;
  // Only the page's own origin and the listed host shells may frame it (clickjacking).
  auto page = [answers = std::make_shared<PageAnswers>(
                   policy.frame_ancestor_list(), policy.frame_ancestors_policy())](Request& req) {
    return answers->answer(req);
  };
  http::Router r;
  r.route(verb::get, "/", immediate(page), false, Access::local)
      .route(verb::get, "/health",
             immediate([p = prepared(health())](Request&) { return p->response(); }), false,
             Access::open)
      .route(verb::get, "/.well-known/kovaservice.json",
             immediate([p = prepared(kovaservice_discovery())](Request&) { return p->response(); }),
             false, Access::open)
      .route(verb::get, "/static/{*path}",
             immediate([files = std::make_shared<const std::vector<FileAnswers>>(prepare_files())](
                           Request& req) { return static_answer(*files, req); }),
             false, Access::local);
  return r;
}

}  // namespace kova::routes
