/*
 * Helpers and the Router that map a request's method and path to a handler. Routes are kept in the
 * order they were added, and match takes the first whose pattern fits the path and whose method
 * fits, with HEAD served by a GET route. A capture in a pattern is percent-decoded and must be
 * valid UTF-8. When the path fits some route but no method does, the methods of every fitting
 * route are collected for an Allow header. unmatched turns each failed outcome into its response.
 */
#include <algorithm>

#include "http.hpp"
#include "utf8.hpp"

namespace kova::http {
namespace {

// Gives -1 for any character that is not a hex digit, which percent_decode uses to reject a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Matches `path` against `pattern`; on success stores the raw capture (if any) and its name.
bool match_pattern(std::string_view pattern, std::string_view path, std::string_view& raw,
                   std::string_view& name) {
  raw = {};
  name = {};
  // Only the part before the first brace is literal, and the capture is read as running to the
  // pattern's last character less one. For "/runs/{id}" and "/runs/42" this gives raw "42" and
  // name "id"; "/runs/42/log" fails, and so does "/runs/" because the capture may not be empty.
  auto brace = pattern.find('{');
  if (brace == std::string_view::npos) return pattern == path;
  std::string_view literal = pattern.substr(0, brace);
  if (path.size() <= literal.size() || path.substr(0, literal.size()) != literal) return false;
  std::string_view capture = pattern.substr(brace + 1, pattern.size() - brace - 2);
  std::string_view rest = path.substr(literal.size());
  // A star capture may span slashes: "/files/{*path}" takes "/files/a/b" with raw "a/b" and name
  // "path".
  if (capture.starts_with('*')) {
    name = capture.substr(1);
  } else {
    if (rest.find('/') != std::string_view::npos) return false;
    name = capture;
  }
  raw = rest;
  return true;
}

std::string_view method_name(bhttp::verb v) {
  return bhttp::to_string(v);
}

}  // namespace

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; "%zz" or a trailing "%4" is copied
    // unchanged. "a%2Fb" becomes "a/b".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

std::string base_path_from_header(const std::string_view* header) {
  if (!header) return {};
  std::string_view v = *header;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    // Any control byte other than tab, or any non-ASCII byte, rejects the whole header, so the
    // result is then empty, just as with no header.
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return {};
  }
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  // A leading run of slashes or backslashes would make the page's URLs point at another host
  // ("//evil.example/static/..."); it stands for the root, so it becomes one "/". Browsers drop
  // tabs from URLs, so tabs inside the run belong to it.
  std::size_t lead = 0;
  while (lead < v.size() && (v[lead] == '/' || v[lead] == '\\' || (lead > 0 && v[lead] == '\t')))
    ++lead;
  // Example: " //evil/x/ " is trimmed to "//evil/x/", its two leading slashes collapse to one, and
  // the trailing slash goes, giving "/evil/x". "app" becomes "/app", and "/" becomes empty.
  std::string out = lead ? "/" + std::string(v.substr(lead)) : std::string(v);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() || out.front() == '/') return out;
  return "/" + out;
}

Response text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Router& Router::route(bhttp::verb method, std::string pattern, Handler handler, bool collect_body,
                      Access access) {
  routes_.push_back({method, std::move(pattern), std::move(handler), {}, collect_body, access});
  return *this;
}

Router& Router::route(bhttp::verb method, std::string pattern, ImmediateHandler handler,
                      bool collect_body, Access access) {
  routes_.push_back({method, std::move(pattern), {}, std::move(handler), collect_body, access});
  return *this;
}

Router& Router::guard(AccessPolicy policy) {
  policy_ = std::move(policy);
  return *this;
}

Router& Router::merge(Router other) {
  // The other router's routes go after this one's, so this router's routes win on a path both
  // match.
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  return *this;
}

Router::Match Router::match(bhttp::verb method, std::string_view target) const {
  std::string_view path = target.substr(0, target.find('?'));
  Match m;
  bool path_known = false;
  for (const auto& r : routes_) {
    std::string_view raw, name;
    if (!match_pattern(r.pattern, path, raw, name)) continue;
    path_known = true;
    // A GET route also answers HEAD, and m.head then marks that the body is left out.
    bool head_on_get = method == bhttp::verb::head && r.method == bhttp::verb::get;
    if (r.method != method && !head_on_get) continue;
    if (!name.empty()) {
      std::string value = percent_decode(raw);
      // A capture that decodes to invalid UTF-8 ends the search with bad_param, even if a later
      // route would have matched.
      if (!valid_utf8(value)) {
        m.kind = Match::Kind::bad_param;
        m.param_name = std::string(name);
        return m;
      }
      m.param = std::move(value);
    }
    m.kind = Match::Kind::found;
    if (r.now) {
      m.now = &r.now;
    } else {
      m.handler = &r.handler;
    }
    m.collect_body = r.collect_body;
    m.access = r.access;
    m.head = head_on_get;
    return m;
  }
  if (path_known) {
    // Only now, on this rare outcome, the methods of every route with this path.
    m.kind = Match::Kind::method_not_allowed;
    for (const auto& r : routes_) {
      std::string_view raw, name;
      if (!match_pattern(r.pattern, path, raw, name)) continue;
      if (!m.allow.empty()) m.allow += ',';
      m.allow += method_name(r.method);
      // Each GET route also advertises HEAD: routes for GET and POST on one path give
      // "GET,HEAD,POST".
      if (r.method == bhttp::verb::get) m.allow += ",HEAD";
    }
  }
  return m;
}

Response Router::unmatched(const Match& m) {
  Response r;
  switch (m.kind) {
    // found is grouped with not_found so that every kind yields a response.
    case Match::Kind::found:
    case Match::Kind::not_found:
      r.status = 404;
      break;
    case Match::Kind::method_not_allowed:
      r.status = 405;
      r.headers.push_back({"Allow", m.allow});
      break;
    case Match::Kind::bad_param:
      r = text_response(400, "Invalid URL: Invalid UTF-8 in `" + m.param_name + "`");
      break;
  }
  return r;
}

}  // namespace kova::http
