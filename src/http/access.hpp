// Who may use the service: which host names it answers to, which origins may drive the runner,
// which pages may frame the dashboard, and the optional access token. Read once at start-up
// from the environment and checked before a route's handler runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net.hpp"

namespace kova::http {

struct Response;

// How far a route is guarded; each level includes the checks of the one before.
enum class Access {
  open,         // anyone who reaches the socket: the health probe and the discovery document
  local,        // a known host name: the page, static files (they hold nothing secret)
  same_origin,  // also refused to other origins, and the token when one is configured:
                // everything that reads or changes runner state
};

struct AccessPolicy {
  // Host names answered besides localhost and the loopback addresses (lower case, IPv6 in
  // brackets). `any_host` turns the host check off.
  std::vector<std::string> allowed_hosts;
  bool any_host = false;
  // Origins ("scheme://host[:port]") that may frame the page besides its own.
  std::vector<std::string> frame_ancestors;
  // The access token; empty when none is required.
  std::string token;

  // The origins that may frame the page, separated by spaces (empty when only its own may).
  std::string frame_ancestor_list() const;
  // The Content-Security-Policy value of the page: "frame-ancestors 'self' ...".
  std::string frame_ancestors_policy() const;
};

// Reads KOVA_UI_ALLOWED_HOSTS, KOVA_UI_FRAME_ANCESTORS and KOVA_UI_TOKEN_FILE (making a missing
// token file, and saying so on standard error). Returns the reason when a value cannot be
// used; the service then refuses to start.
std::optional<std::string> load_access_policy(AccessPolicy& out);

// The parts that parse one variable's value, exposed for tests.
std::optional<std::string> parse_allowed_hosts(std::string_view value, AccessPolicy& out);
std::optional<std::string> parse_frame_ancestors(std::string_view value, AccessPolicy& out);
// Reads and checks the token file: a regular file of this user (not a link), no access for
// group or others.
std::optional<std::string> read_token_file(const std::string& path, AccessPolicy& out);
// read_token_file, after making the file with a new random token when nothing is at `path`
// (its missing directories 0700, the file 0600); `created` tells whether it was made.
std::optional<std::string> load_token_file(const std::string& path, AccessPolicy& out,
                                           bool& created);
// What the service says once on standard error after making the token file at `path`.
std::string token_file_notice(const std::string& path);

// Name of the cookie older versions kept the token in; it is only ever expired now.
inline constexpr std::string_view token_cookie = "kova_ui_token";

// The refusals, in the order they are checked. Each gives the answer that refuses the request,
// or nothing when the request may go on.

// 421 when the Host header names a host this service does not answer to (DNS rebinding).
std::optional<Response> refuse_unknown_host(const AccessPolicy& policy,
                                            const bhttp::request_header<>& head);
// 403 when a browser says the request comes from a page of another origin (CSRF).
std::optional<Response> refuse_cross_origin(const bhttp::request_header<>& head);
// For the page and its files: a 303 that moves a correct `?token=` into the URL's fragment and
// expires the old cookie, 401 for a wrong one. For runner state: 401 without a correct
// `Authorization: Bearer` header (a cookie is never enough).
std::optional<Response> refuse_without_token(const AccessPolicy& policy, Access access,
                                             const bhttp::request_header<>& head);

// All the refusals that apply to a route of the given level.
std::optional<Response> refuse(const AccessPolicy& policy, Access access,
                               const bhttp::request_header<>& head);

// True when `a` and `b` are equal, taking the same time whatever bytes differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace kova::http
