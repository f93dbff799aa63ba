// The page group of the route table: the dashboard page, the embedded static files, the health
// probe and the service-discovery document.
#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http.hpp"

namespace kova::routes {

// GET /, /health, /.well-known/kovaservice.json and /static/{*path}. The page names the
// framing parents of `policy`.
http::Router router(const http::AccessPolicy& policy = {});

// The values the server fills into the page template.
struct IndexTemplate {
  std::string base_path;  // empty, or starting with "/" and never ending with "/"
  std::string user;
  // Origins besides its own that may frame the page, separated by spaces.
  std::string frame_ancestors = {};

  // The page text; fails only if the compiled-in template is unusable.
  boost::system::result<std::string> render() const;
};

// The URL prefix announced by the reverse proxy in X-Forwarded-Prefix (nullptr when absent).
using http::base_path_from_header;

// The navbar's user label: $USER when set and valid UTF-8, else "anon".
std::string user_label();

// Appends `value` HTML-escaped (" & ' < > as numeric references) to `out`.
void append_escaped(std::string& out, std::string_view value);

// The forms a file can be sent in.
enum class Coding { identity, gzip, brotli };

// The form to send, from the request's Accept-Encoding and the forms at hand: the encoded form
// with the highest weight above zero (Brotli first on a tie), else the file as it is. Without
// the header the file goes as it is.
Coding choose_coding(const bhttp::fields& headers, bool has_gzip, bool has_brotli);

// True when the request's If-None-Match names `etag` (weak comparison) or is "*": the client's
// copy is current. A malformed header matches nothing.
bool none_match(const bhttp::fields& headers, std::string_view etag);

// How hard `encode` works: `thorough` for what is made once and sent often (the page), `fast`
// for what is made per request on a worker that other connections wait for.
enum class Effort { thorough, fast };

// `bytes` in the given form (the page, made at its first request for each base path).
std::optional<std::string> encode(std::string_view bytes, Coding coding,
                                  Effort effort = Effort::thorough);

// Cache lifetime of a static file requested with its current version ("?v=" + version): the URL
// names that content for good.
inline constexpr std::string_view cache_versioned = "public, max-age=31536000, immutable";
// Everything else is kept but checked with the server before each use.
inline constexpr std::string_view cache_revalidate = "no-cache";

// The handlers, exposed for tests.
http::Response index(const bhttp::fields& headers, std::string_view frame_ancestors = {});
// `headers` and `query` (the target's text after "?") choose the form, the validator answer and
// the cache lifetime; without them the file is sent as it is.
http::Response static_files(std::string_view path, const bhttp::fields& headers = {},
                            std::string_view query = {});
http::Response health();
http::Response kovaservice_discovery();

}  // namespace kova::routes
