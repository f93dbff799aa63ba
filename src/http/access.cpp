#include "access.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "http.hpp"

namespace kova::http {
namespace {

// A secret shorter than this could be guessed; generated ones are far longer.
constexpr std::size_t min_token_bytes = 16;
// A token file is one short line; a larger file is not one.
constexpr std::size_t max_token_file_bytes = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_port(std::string_view s) {
  if (!is_digits(s) || s.size() > 5) return false;
  return std::atoi(std::string(s).c_str()) <= 65535;
}

// A host name as it may appear in a Host header or an origin: letters, digits, '-', '.', '_',
// or an IPv6 address in brackets.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return false;
    in6_addr addr;
    return ::inet_pton(AF_INET6, std::string(name.substr(1, name.size() - 2)).c_str(), &addr) == 1;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "name[:port]" split into the lower-case name and the port (empty when there is none).
struct HostPort {
  std::string name;
  std::string_view port;
};

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view name = text, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!valid_name(name)) return std::nullopt;
  if (text.size() != name.size() && !valid_port(port)) return std::nullopt;
  return HostPort{lower(name), port};
}

// localhost, 127.0.0.0/8 in dotted decimal, or [::1].
bool is_loopback(const std::string& name) {
  if (name == "localhost") return true;
  if (name.front() == '[') {
    in6_addr addr;
    return ::inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &addr) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&addr);
  }
  in_addr addr;
  return ::inet_pton(AF_INET, name.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The only value of the header `name`; nothing when it is absent. `repeated` is set when it
// occurs more than once.
std::optional<std::string_view> single_field(const bhttp::request_header<>& head,
                                             std::string_view name, bool& repeated) {
  auto [first, last] = head.equal_range(name);
  repeated = false;
  if (first == last) return std::nullopt;
  std::string_view value = first->value();
  repeated = ++first != last;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits `value` at any of `separators`, skipping empty pieces.
template <class F>
void for_each_item(std::string_view value, std::string_view separators, F f) {
  while (!value.empty()) {
    const auto end = value.find_first_of(separators);
    std::string_view item = trim(value.substr(0, end));
    if (!item.empty()) f(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
}

// A secret's bytes must survive a URL query, a cookie and a header unchanged.
bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

Response refusal(unsigned status, std::string text) {
  return text_response(status, std::move(text));
}

// The token given as `?token=` in the query, if any.
std::optional<std::string> query_token(std::string_view query, std::string& rest) {
  std::optional<std::string> found;
  for_each_item(query, "&", [&](std::string_view item) {
    if (item.starts_with("token=")) {
      if (!found) found = percent_decode(item.substr(6));
      return;
    }
    if (!rest.empty()) rest += '&';
    rest += item;
  });
  return found;
}

bool bearer_matches(const bhttp::request_header<>& head, const std::string& token) {
  auto [first, last] = head.equal_range(bhttp::field::authorization);
  for (auto it = first; it != last; ++it) {
    std::string_view v = trim(it->value());
    if (v.size() > 7 && beast::iequals(v.substr(0, 7), "Bearer ") &&
        same_secret(trim(v.substr(7)), token)) {
      return true;
    }
  }
  return false;
}

// The base path the proxy forwards under (empty at the root).
std::string forwarded_prefix(const bhttp::request_header<>& head) {
  auto it = head.find("X-Forwarded-Prefix");
  if (it == head.end()) return {};
  std::string_view raw = it->value();
  return base_path_from_header(&raw);
}

// The cookie's Path: the prefix, or "/" when it is empty or holds bytes that would change the
// cookie's attributes.
std::string cookie_path(const std::string& prefix) {
  if (prefix.empty() || prefix.find_first_of("; ,\t\"\\") != std::string::npos) return "/";
  return prefix;
}

// The directory part of `path` ("." when it has none).
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes `dir` and its missing ancestors, each only this account's (0700 whatever the umask).
std::optional<std::string> make_private_dirs(const std::string& dir) {
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::fchmodat(AT_FDCWD, prefix.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
        return prefix + ": " + os_error_text(errno);
      }
    } else if (errno != EEXIST) {
      return prefix + ": " + os_error_text(errno);
    }
  }
  return std::nullopt;
}

// A new secret: 32 bytes from the kernel's generator, in hex.
std::optional<std::string> random_token() {
  unsigned char bytes[32];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Writes a new token file at `path`, which does not exist. The token is written whole to a
// private temporary file first and then linked into place, so a reader (or a second start at
// the same moment) never sees a half-written file and nothing that appeared at `path`
// meanwhile, a link included, is overwritten. Gives the reason when it cannot.
std::optional<std::string> create_token_file(const std::string& path) {
  const std::string dir = parent_of(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return "directory " + dir + ": " + os_error_text(errno);
    if (auto e = make_private_dirs(dir)) return "making its directory: " + *e;
    if (::stat(dir.c_str(), &st) != 0) return "directory " + dir + ": " + os_error_text(errno);
  }
  // Another account able to change the directory could swap the file under us.
  if (!S_ISDIR(st.st_mode)) return "directory " + dir + ": not a directory";
  if (st.st_uid != ::geteuid()) return "directory " + dir + " is owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "directory " + dir + " is writable by group or others";
  }
  const auto token = random_token();
  if (!token) return "no random bytes: " + os_error_text(errno);
  std::string temp = dir + "/.kova-ui-token-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return "temporary file in " + dir + ": " + os_error_text(errno);
  const std::string text = *token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  std::optional<std::string> error;
  if (!written) {
    error = "writing " + temp + ": " + os_error_text(write_errno);
  } else if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    error = os_error_text(errno);
  }
  ::unlink(temp.c_str());
  return error;
}

// `s` as one word for a POSIX shell.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::string AccessPolicy::frame_ancestor_list() const {
  std::string out;
  for (const auto& origin : frame_ancestors) {
    if (!out.empty()) out += ' ';
    out += origin;
  }
  return out;
}

std::string AccessPolicy::frame_ancestors_policy() const {
  std::string out = "frame-ancestors 'self'";
  for (const auto& origin : frame_ancestors) out += ' ' + origin;
  return out;
}

std::optional<std::string> parse_allowed_hosts(std::string_view value, AccessPolicy& out) {
  std::optional<std::string> error;
  for_each_item(value, ",", [&](std::string_view item) {
    if (error) return;
    if (item == "*") {
      out.any_host = true;
      return;
    }
    std::string name(item);
    // A bare IPv6 address is written as the Host header writes it: in brackets.
    if (name.find(':') != std::string::npos && !name.starts_with('[')) name = "[" + name + "]";
    if (!valid_name(name)) {
      error = "KOVA_UI_ALLOWED_HOSTS: \"" + std::string(item) +
              "\" is not a host name (names only, without scheme or port; \"*\" allows any)";
      return;
    }
    out.allowed_hosts.push_back(lower(name));
  });
  return error;
}

std::optional<std::string> parse_frame_ancestors(std::string_view value, AccessPolicy& out) {
  std::optional<std::string> error;
  for_each_item(value, ", \t", [&](std::string_view item) {
    if (error) return;
    const auto bad = [&] {
      error = "KOVA_UI_FRAME_ANCESTORS: \"" + std::string(item) +
              "\" is not an origin (scheme://host[:port], for example https://shell.example:8443)";
    };
    const auto sep = item.find("://");
    if (sep == std::string_view::npos) return bad();
    const std::string scheme = lower(item.substr(0, sep));
    if (scheme != "http" && scheme != "https") return bad();
    const auto host = split_host_port(item.substr(sep + 3));
    if (!host) return bad();
    std::string origin = scheme + "://" + host->name;
    if (!host->port.empty()) origin += ":" + std::string(host->port);
    out.frame_ancestors.push_back(std::move(origin));
  });
  return error;
}

std::optional<std::string> read_token_file(const std::string& path, AccessPolicy& out) {
  const std::string what = "KOVA_UI_TOKEN_FILE " + path + ": ";
  // A link could point the service at any file it may read: refused, like a planted link in
  // the socket or log directories.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) return what + "a symbolic link";
  if (fd < 0) return what + os_error_text(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return what + os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return what + "not a regular file";
  if (st.st_uid != ::geteuid()) return what + "owned by another user";
  if ((st.st_mode & 077) != 0) {
    return what + "group or others have access to it (make it 0600: chmod 600 " + path + ")";
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return what + os_error_text(errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_token_file_bytes) return what + "too large for a token";
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.size() < min_token_bytes) {
    return what + "the token must be at least " + std::to_string(min_token_bytes) + " characters";
  }
  for (char c : text) {
    if (!token_byte(c)) return what + "the token may hold only letters, digits and - _ . ~";
  }
  out.token = std::move(text);
  return std::nullopt;
}

std::optional<std::string> load_token_file(const std::string& path, AccessPolicy& out,
                                           bool& created) {
  created = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto e = create_token_file(path)) return "KOVA_UI_TOKEN_FILE " + path + ": " + *e;
    created = true;
  }
  return read_token_file(path, out);
}

std::string token_file_notice(const std::string& path) {
  // The secret itself stays out of the journal: the notice names the file and a command that
  // prints the address for its owner.
  return "kova_runner_rhai_ui: made a new access token in " + path +
         " (readable by this account only). Open the dashboard at its address with "
         "#token=<the file's contents> after it; for the example nginx site:\n"
         "  echo \"http://127.0.0.1:8080/kova_runner_rhai/ui/#token=$(cat " +
         shell_word(path) + ")\"\n";
}

std::optional<std::string> load_access_policy(AccessPolicy& out) {
  if (const char* v = std::getenv("KOVA_UI_ALLOWED_HOSTS")) {
    if (auto e = parse_allowed_hosts(v, out)) return e;
  }
  if (const char* v = std::getenv("KOVA_UI_FRAME_ANCESTORS")) {
    if (auto e = parse_frame_ancestors(v, out)) return e;
  }
  if (const char* v = std::getenv("KOVA_UI_TOKEN_FILE"); v && *v) {
    bool created = false;
    if (auto e = load_token_file(v, out, created)) return e;
    if (created) std::fputs(token_file_notice(v).c_str(), stderr);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  // Every byte of `b` is looked at whatever differs, so the time says nothing about where.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ b[i]);
  }
  return diff == 0;
}

std::optional<Response> refuse_unknown_host(const AccessPolicy& policy,
                                            const bhttp::request_header<>& head) {
  bool repeated;
  const auto value = single_field(head, "Host", repeated);
  // No Host at all: not a browser (browsers always send one), so nothing to rebind.
  if (!value) return std::nullopt;
  if (repeated) return refusal(400, "Bad request: more than one Host header");
  const auto host = split_host_port(*value);
  if (!host) return refusal(400, "Bad request: malformed Host header");
  if (policy.any_host || is_loopback(host->name)) return std::nullopt;
  for (const auto& allowed : policy.allowed_hosts) {
    if (allowed == host->name) return std::nullopt;
  }
  return refusal(421, "Misdirected request: this service does not answer to the host name \"" +
                          host->name +
                          "\". It answers to localhost and loopback addresses; list other names in "
                          "KOVA_UI_ALLOWED_HOSTS.");
}

std::optional<Response> refuse_cross_origin(const bhttp::request_header<>& head) {
  bool repeated;
  if (const auto site = single_field(head, "Sec-Fetch-Site", repeated)) {
    if (!repeated && (*site == "same-origin" || *site == "none")) return std::nullopt;
    const bool known = *site == "same-site" || *site == "cross-site";
    return refusal(403, "Forbidden: cross-origin request refused (Sec-Fetch-Site: " +
                            std::string(known && !repeated ? *site : "unexpected value") +
                            "); only the dashboard's own pages may call the runner.");
  }
  // Browsers that send no fetch metadata (plain-HTTP origins other than localhost) still send
  // Origin with every POST and with EventSource requests.
  const auto origin = single_field(head, "Origin", repeated);
  if (!origin) return std::nullopt;
  const auto refused = [] {
    return refusal(403,
                   "Forbidden: cross-origin request refused (Origin does not match Host); "
                   "only the dashboard's own pages may call the runner.");
  };
  if (repeated || *origin == "null") return refused();
  const auto sep = origin->find("://");
  if (sep == std::string_view::npos) return refused();
  const std::string scheme = lower(origin->substr(0, sep));
  const auto from = split_host_port(origin->substr(sep + 3));
  const auto host_value = single_field(head, "Host", repeated);
  if (!from || !host_value || repeated) return refused();
  const auto to = split_host_port(*host_value);
  if (!to || to->name != from->name) return refused();
  // A proxy configured with $host drops the port; then only the names can be compared.
  if (!to->port.empty()) {
    std::string_view from_port = from->port;
    if (from_port.empty()) from_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    if (from_port != to->port) return refused();
  }
  return std::nullopt;
}

std::optional<Response> refuse_without_token(const AccessPolicy& policy, Access access,
                                             const bhttp::request_header<>& head) {
  if (policy.token.empty()) return std::nullopt;
  if (access == Access::local) {
    // The page and its files hold nothing secret: they load without the token. An old link
    // with `?token=` is moved to the address's fragment, which browsers never send to a
    // server, and the cookie that older versions set is expired: a cookie reaches every port
    // of the host, so another local program could read it.
    const std::string_view target = head.target();
    const auto question = target.find('?');
    if (question == std::string_view::npos ||
        (head.method() != bhttp::verb::get && head.method() != bhttp::verb::head)) {
      return std::nullopt;
    }
    std::string rest;
    const auto given = query_token(target.substr(question + 1), rest);
    if (!given) return std::nullopt;
    if (!same_secret(*given, policy.token)) return refusal(401, "Unauthorized: wrong token");
    std::string path(target.substr(0, question));
    if (path.starts_with("//") || path.starts_with("/\\")) path = "/";
    const std::string prefix = forwarded_prefix(head);
    std::string location = prefix + path;
    if (!rest.empty()) location += "?" + rest;
    location += "#token=" + policy.token;
    Response r;
    r.status = 303;
    r.headers.push_back({"Location", std::move(location)});
    r.headers.push_back({"Set-Cookie", std::string(token_cookie) +
                                           "=; Path=" + cookie_path(prefix) +
                                           "; Max-Age=0; HttpOnly; SameSite=Strict"});
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
  }
  // Only a bearer header opens what reads or changes runner state: the page keeps the token
  // in its origin's own storage, which no other port or site can read, where a cookie would
  // be sent to all of them.
  if (bearer_matches(head, policy.token)) return std::nullopt;
  Response r = refusal(401,
                       "Unauthorized: this dashboard needs its access token. Open it through the "
                       "URL with #token=... that its run command printed, paste the token into "
                       "the page, or send \"Authorization: Bearer <token>\".");
  r.headers.push_back({"WWW-Authenticate", "Bearer realm=\"kova_runner_rhai_ui\""});
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

std::optional<Response> refuse(const AccessPolicy& policy, Access access,
                               const bhttp::request_header<>& head) {
  if (access == Access::open) return std::nullopt;
  if (auto r = refuse_unknown_host(policy, head)) return r;
  if (access == Access::same_origin) {
    if (auto r = refuse_cross_origin(head)) return r;
  }
  return refuse_without_token(policy, access, head);
}

}  // namespace kova::http
