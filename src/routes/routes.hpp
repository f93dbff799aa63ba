// The page group of the route table: the dashboard page, the embedded static files, the health
// probe and the service-discovery document.
#pragma once

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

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

// The handlers, exposed for tests.
http::Response index(const bhttp::fields& headers, std::string_view frame_ancestors = {});
http::Response static_files(std::string_view path);
http::Response health();
http::Response kovaservice_discovery();

}  // namespace kova::routes
