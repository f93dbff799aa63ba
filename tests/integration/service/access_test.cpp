// Who may use the service, through the real binary: host names (DNS rebinding), the origin of
// calls that reach the runner (CSRF), the access token, framing, the headers every answer
// carries, and the settings that refuse to start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service.hpp"

namespace kova::test {
namespace {

const std::string kToken = "s3cr3t-T0ken_of.some~length";

// No runner listens: a request that gets past every check reaches the relay, which answers 502.
constexpr int relayed = 502;

enum class Config { plain, listed, any };

struct AccessCase {
  const char* name;
  Config config;
  std::string request_line;
  std::string headers;  // each ending in CRLF
  int status;
};

class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = std::make_unique<Started>(std::map<std::string, std::string>{});
    listed_ = std::make_unique<Started>(std::map<std::string, std::string>{
        {"KOVA_UI_ALLOWED_HOSTS", "dash.example, [fd00::1],fd00::2"},
        {"KOVA_UI_FRAME_ANCESTORS", "https://shell.example:8443, http://[::1]:9000"},
        {"KOVA_UI_TOKEN_FILE", "token"}});
    any_ = std::make_unique<Started>(
        std::map<std::string, std::string>{{"KOVA_UI_ALLOWED_HOSTS", "*"}});
  }
  static void TearDownTestSuite() {
    plain_.reset();
    listed_.reset();
    any_.reset();
  }

  // A service with extra settings; a KOVA_UI_TOKEN_FILE value names a file under its root
  // that holds kToken.
  struct Started {
    explicit Started(std::map<std::string, std::string> extra) : socket(ui_socket(root / "sock")) {
      ServiceOptions o = default_options(root);
      for (auto& [k, v] : extra) {
        if (k == "KOVA_UI_TOKEN_FILE") {
          const fs::path file = root / v;
          std::ofstream(file) << kToken << "\n";
          fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                          fs::perm_options::replace);
          v = file.string();
        }
        o.env[k] = v;
      }
      service.emplace(o);
      if (!service->wait_listening(socket))
        throw std::runtime_error("the service did not start: " + service->err());
    }
    TempDir root;
    fs::path socket;
    std::optional<Service> service;
  };

  static const fs::path& socket(Config c) {
    return (c == Config::plain ? plain_ : c == Config::listed ? listed_ : any_)->socket;
  }

  static std::unique_ptr<Started> plain_, listed_, any_;
};
std::unique_ptr<Access::Started> Access::plain_, Access::listed_, Access::any_;

std::string host(std::string_view h) {
  return "Host: " + std::string(h) + "\r\n";
}
std::string site(std::string_view s) {
  return "Sec-Fetch-Site: " + std::string(s) + "\r\n";
}
std::string origin(std::string_view o) {
  return "Origin: " + std::string(o) + "\r\n";
}
const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";

TEST_F(Access, HostOriginAndTokenRules) {
  const std::string rpc = "POST /rpc HTTP/1.1";
  const std::string sse = "GET /sse/session/1 HTTP/1.1";
  const AccessCase cases[] = {
      // Host names: localhost and loopback addresses, with or without a port.
      {"no headers at all (curl, scripts)", Config::plain, rpc, "", relayed},
      {"localhost", Config::plain, rpc, host("localhost"), relayed},
      {"localhost with port", Config::plain, rpc, host("localhost:8080"), relayed},
      {"LOCALHOST", Config::plain, rpc, host("LOCALHOST:8080"), relayed},
      {"127.0.0.1 with port", Config::plain, rpc, host("127.0.0.1:8080"), relayed},
      {"anywhere in 127/8", Config::plain, rpc, host("127.9.8.7"), relayed},
      {"[::1]", Config::plain, rpc, host("[::1]"), relayed},
      {"[::1]:8080", Config::plain, rpc, host("[::1]:8080"), relayed},
      {"another name", Config::plain, rpc, host("attacker.test"), 421},
      {"another name with port", Config::plain, rpc, host("attacker.test:8080"), 421},
      {"a name that starts like localhost", Config::plain, rpc, host("localhost.attacker.test"),
       421},
      {"a name that starts like 127.0.0.1", Config::plain, rpc, host("127.0.0.1.attacker.test"),
       421},
      {"128.0.0.1", Config::plain, rpc, host("128.0.0.1"), 421},
      {"[::2]:8080", Config::plain, rpc, host("[::2]:8080"), 421},
      {"empty Host", Config::plain, rpc, host(""), 400},
      {"two Host headers", Config::plain, rpc, host("localhost") + host("attacker.test"), 400},
      {"page for another name", Config::plain, "GET / HTTP/1.1", host("attacker.test"), 421},
      {"file for another name", Config::plain, "GET /static/favicon.svg HTTP/1.1",
       host("attacker.test"), 421},
      {"stream for another name", Config::plain, sse, host("attacker.test:80"), 421},
      {"health for any name", Config::plain, "GET /health HTTP/1.1", host("attacker.test"), 200},
      {"discovery for any name", Config::plain, "GET /.well-known/kovaservice.json HTTP/1.1",
       host("attacker.test"), 200},
      {"listed name", Config::listed, rpc, host("dash.example:8080") + bearer, relayed},
      {"listed name, other case", Config::listed, rpc, host("DASH.Example") + bearer, relayed},
      {"listed IPv6", Config::listed, rpc, host("[fd00::1]:8080") + bearer, relayed},
      {"listed bare IPv6", Config::listed, rpc, host("[fd00::2]") + bearer, relayed},
      {"loopback still answered", Config::listed, rpc, host("127.0.0.1") + bearer, relayed},
      {"unlisted name", Config::listed, rpc, host("attacker.test") + bearer, 421},
      {"any name with *", Config::any, rpc, host("attacker.test:8080"), relayed},

      // Fetch metadata: only the dashboard's own pages (or the user) may call.
      {"same-origin", Config::plain, rpc, host("127.0.0.1:8080") + site("same-origin"), relayed},
      {"none", Config::plain, rpc, host("127.0.0.1:8080") + site("none"), relayed},
      {"same-site", Config::plain, rpc, host("127.0.0.1:8080") + site("same-site"), 403},
      {"cross-site", Config::plain, rpc, host("127.0.0.1:8080") + site("cross-site"), 403},
      {"cross-site stream", Config::plain, sse, host("127.0.0.1:8080") + site("cross-site"), 403},
      {"unknown value", Config::plain, rpc, site("sideways"), 403},
      {"metadata wins over Origin", Config::plain, rpc,
       host("127.0.0.1:8080") + site("same-origin") + origin("http://elsewhere:1"), relayed},
      {"cross-site navigation to the page", Config::plain, "GET / HTTP/1.1",
       host("127.0.0.1:8080") + site("cross-site"), 200},
      {"cross-site health probe", Config::plain, "GET /health HTTP/1.1", site("cross-site"), 200},

      // Without fetch metadata: Origin against Host.
      {"same origin and port", Config::plain, rpc,
       host("127.0.0.1:8080") + origin("http://127.0.0.1:8080"), relayed},
      {"other port", Config::plain, rpc, host("127.0.0.1:8080") + origin("http://127.0.0.1:9090"),
       403},
      {"Host without port compares names", Config::plain, rpc,
       host("127.0.0.1") + origin("http://127.0.0.1:9090"), relayed},
      {"default port of the scheme", Config::plain, rpc,
       host("localhost:80") + origin("http://localhost"), relayed},
      {"default port of https", Config::plain, rpc,
       host("localhost:443") + origin("https://LOCALHOST"), relayed},
      {"other name", Config::plain, rpc, host("localhost:8080") + origin("http://127.0.0.1:8080"),
       403},
      {"IPv6 origin", Config::plain, rpc, host("[::1]:8080") + origin("http://[::1]:8080"),
       relayed},
      {"IPv6 origin, other port", Config::plain, rpc,
       host("[::1]:8080") + origin("http://[::1]:8081"), 403},
      {"Origin: null", Config::plain, rpc, host("localhost") + origin("null"), 403},
      {"Origin without Host", Config::plain, rpc, origin("http://localhost"), 403},
      {"malformed Origin", Config::plain, rpc, host("localhost") + origin("localhost"), 403},
      {"stream from another origin", Config::plain, sse,
       host("localhost:8080") + origin("http://127.0.0.2:8080"), 403},
      {"page linked from another origin", Config::plain, "GET / HTTP/1.1",
       host("localhost") + origin("http://127.0.0.2"), 200},

      // The access token: only a bearer header opens runner state; the cookie older versions
      // set reaches every port of the host, so it opens nothing. The page, its files, health
      // and discovery stay open.
      {"no token", Config::listed, rpc, host("localhost"), 401},
      {"bearer", Config::listed, rpc, host("localhost") + bearer, relayed},
      {"wrong bearer", Config::listed, rpc,
       host("localhost") + "Authorization: Bearer " + kToken + "x\r\n", 401},
      {"token as Basic", Config::listed, rpc,
       host("localhost") + "Authorization: Basic " + kToken + "\r\n", 401},
      {"cookie alone", Config::listed, rpc,
       host("localhost") + "Cookie: a=b; kova_ui_token=" + kToken + "\r\n", 401},
      {"cookie with a wrong bearer", Config::listed, rpc,
       host("localhost") + "Cookie: kova_ui_token=" + kToken +
           "\r\nAuthorization: Bearer wrong-token-of-some-length\r\n",
       401},
      {"stream with the cookie alone", Config::listed, sse,
       host("localhost") + "Cookie: kova_ui_token=" + kToken + "\r\n", 401},
      {"stream with bearer", Config::listed, sse, host("localhost") + bearer, relayed},
      {"stream without token", Config::listed, sse, host("localhost"), 401},
      {"stream with the token in the query", Config::listed,
       "GET /sse/session/1?token=" + kToken + " HTTP/1.1", host("localhost"), 401},
      {"summary without token", Config::listed, "GET /session-summary/1 HTTP/1.1",
       host("localhost"), 401},
      {"summary with the cookie alone", Config::listed, "GET /session-summary/1 HTTP/1.1",
       host("localhost") + "Cookie: kova_ui_token=" + kToken + "\r\n", 401},
      {"summary with bearer", Config::listed, "GET /session-summary/1 HTTP/1.1",
       host("localhost") + bearer, relayed},
      {"cross-site summary", Config::plain, "GET /session-summary/1 HTTP/1.1",
       host("127.0.0.1:8080") + site("cross-site"), 403},
      {"page without token", Config::listed, "GET / HTTP/1.1", host("localhost"), 200},
      {"page for an unlisted name without token", Config::listed, "GET / HTTP/1.1",
       host("attacker.test"), 421},
      {"file without token", Config::listed, "GET /static/favicon.svg HTTP/1.1", "", 200},
      {"page with the token in the query", Config::listed, "GET /?token=" + kToken + " HTTP/1.1",
       "", 303},
      {"page with a wrong token in the query", Config::listed, "GET /?token=wrong HTTP/1.1", bearer,
       401},
      {"token in the query of a POST", Config::listed, "POST /rpc?token=" + kToken + " HTTP/1.1",
       "", 401},
      {"health without token", Config::listed, "GET /health HTTP/1.1", "", 200},
      {"discovery without token", Config::listed, "GET /.well-known/kovaservice.json HTTP/1.1", "",
       200},
      {"token does not open another origin", Config::listed, rpc,
       host("localhost") + bearer + site("cross-site"), 403},
  };
  for (const auto& c : cases) {
    Client client(socket(c.config));
    ASSERT_TRUE(client.send(c.request_line + "\r\n" + c.headers + "Content-Length: 2\r\n\r\n{}"))
        << c.name;
    auto r = client.response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(status_of(*r), c.status) << c.name << "\n" << *r;
    if (c.status == 421)
      EXPECT_NE(body_of(*r).find("KOVA_UI_ALLOWED_HOSTS"), std::string::npos) << c.name;
    if (c.status == 403 || c.status == 401 || c.status == 421) {
      EXPECT_EQ(header_of(*r, "Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_FALSE(body_of(*r).empty()) << c.name;
    }
  }
}

// An old link with ?token= leads to the same address with the token in its fragment, which
// browsers keep to themselves, and expires the cookie older versions set.
TEST_F(Access, TokenInTheQueryMovesToTheFragment) {
  const struct {
    const char* target;
    const char* prefix;  // X-Forwarded-Prefix, or nullptr
    const char* location;
    const char* path;
  } cases[] = {
      {"/?token=", nullptr, "/#token=", "/"},
      {"/?kova_window_id=w1&token=", "/apps/ui/", "/apps/ui/?kova_window_id=w1#token=", "/apps/ui"},
      {"/?token=", "/a;b",
       "/a;b/#token=", "/"},  // a prefix that would change the cookie's attributes
  };
  for (const auto& c : cases) {
    std::string request =
        std::string("GET ") + c.target + kToken + " HTTP/1.1\r\nHost: localhost\r\n";
    if (c.prefix) request += std::string("X-Forwarded-Prefix: ") + c.prefix + "\r\n";
    Client client(socket(Config::listed));
    ASSERT_TRUE(client.send(request + "\r\n"));
    auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 303) << c.target;
    EXPECT_EQ(header_of(*r, "Location"), c.location + kToken) << c.target;
    EXPECT_EQ(header_of(*r, "Set-Cookie"), std::string("kova_ui_token=; Path=") + c.path +
                                               "; Max-Age=0; HttpOnly; SameSite=Strict")
        << c.target;
    EXPECT_EQ(header_of(*r, "Cache-Control"), "no-store") << c.target;
  }
}

TEST_F(Access, ThePageNamesItsFramingParents) {
  const struct {
    Config config;
    std::string extra;
    std::string policy;
    std::string attribute;
  } cases[] = {
      {Config::plain, "", "frame-ancestors 'self'", "<body data-frame-ancestors=\"\">"},
      {Config::listed, bearer,
       "frame-ancestors 'self' https://shell.example:8443 http://[::1]:9000",
       "<body data-frame-ancestors=\"https://shell.example:8443 http://[::1]:9000\">"},
  };
  for (const auto& c : cases) {
    Client client(socket(c.config));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: localhost\r\n" + c.extra + "\r\n"));
    auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(status_of(*r), 200);
    EXPECT_EQ(header_of(*r, "Content-Security-Policy"), c.policy);
    EXPECT_NE(body_of(*r).find(c.attribute), std::string::npos) << c.attribute;
  }
}

TEST_F(Access, EveryAnswerCarriesTheBaselineHeaders) {
  const char* requests[] = {
      "GET /health HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "HEAD /static/css/dashboard.css HTTP/1.1\r\n\r\n",
      "GET /nowhere HTTP/1.1\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nHost: attacker.test\r\nContent-Length: 0\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n",
      "GET /sse/session/1 HTTP/1.1\r\n\r\n",
      "GARBAGE\r\n\r\n",
  };
  for (const char* request : requests) {
    Client client(socket(Config::plain));
    ASSERT_TRUE(client.send(request));
    auto r = client.response(std::string_view(request).starts_with("HEAD"));
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(header_of(*r, "X-Content-Type-Options"), "nosniff") << request;
    EXPECT_EQ(header_of(*r, "Referrer-Policy"), "no-referrer") << request;
  }
}

// Settings that cannot be used stop the service before it binds its socket.
TEST(AccessSettings, UnusableValuesRefuseToStart) {
  const struct {
    const char* name;
    const char* variable;
    std::string value;
    std::string token_text;  // written to the token file when the variable is the file
    fs::perms mode;
    const char* message;
  } cases[] = {
      {"frame ancestor without scheme",
       "KOVA_UI_FRAME_ANCESTORS",
       "shell.example",
       "",
       {},
       "KOVA_UI_FRAME_ANCESTORS: \"shell.example\" is not an origin"},
      {"frame ancestor with a path",
       "KOVA_UI_FRAME_ANCESTORS",
       "https://ok.example https://shell.example/x",
       "",
       {},
       "\"https://shell.example/x\" is not an origin"},
      {"frame ancestor with a bad port",
       "KOVA_UI_FRAME_ANCESTORS",
       "http://shell.example:99999",
       "",
       {},
       "is not an origin"},
      {"frame ancestor 'self'", "KOVA_UI_FRAME_ANCESTORS", "'self'", "", {}, "is not an origin"},
      {"host with a port",
       "KOVA_UI_ALLOWED_HOSTS",
       "dash.example:8080",
       "",
       {},
       "KOVA_UI_ALLOWED_HOSTS: \"dash.example:8080\" is not a host name"},
      {"host as a URL",
       "KOVA_UI_ALLOWED_HOSTS",
       "http://dash.example",
       "",
       {},
       "is not a host name"},
      {"token file readable by others", "KOVA_UI_TOKEN_FILE", "token", kToken,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
       "group or others have access"},
      {"token file readable by the group", "KOVA_UI_TOKEN_FILE", "token", kToken,
       fs::perms::owner_read | fs::perms::group_read, "group or others have access"},
      {"empty token", "KOVA_UI_TOKEN_FILE", "token", "\n", fs::perms::owner_read,
       "at least 16 characters"},
      {"short token", "KOVA_UI_TOKEN_FILE", "token", "abc123\n", fs::perms::owner_read,
       "at least 16 characters"},
      {"token with a space", "KOVA_UI_TOKEN_FILE", "token", "abcdefgh ijklmnopq\n",
       fs::perms::owner_read, "only letters, digits"},
      {"token file is a directory", "KOVA_UI_TOKEN_FILE", ".", "", {}, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ServiceOptions o = default_options(root);
    std::string value = c.value;
    if (std::string_view(c.variable) == "KOVA_UI_TOKEN_FILE") {
      value = (root / c.value).string();
      if (!c.token_text.empty()) {
        std::ofstream(value) << c.token_text;
        fs::permissions(value, c.mode, fs::perm_options::replace);
      }
    }
    o.env[c.variable] = value;
    Service s(o);
    auto status = s.wait_exit();
    ASSERT_TRUE(status) << c.name << ": still running";
    ASSERT_TRUE(WIFEXITED(*status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << c.name;
    const std::string err = s.err();
    EXPECT_TRUE(err.starts_with("Error: ")) << c.name << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(fs::exists(ui_socket(root / "sock"))) << c.name;
  }
}

// The error a service started with KOVA_UI_TOKEN_FILE=`file` stops with.
std::string start_refused(const TempDir& root, const fs::path& file) {
  ServiceOptions o = default_options(root);
  o.env["KOVA_UI_TOKEN_FILE"] = file.string();
  Service s(o);
  auto status = s.wait_exit();
  if (!status) return "still running";
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 1)
    return "exit status " + std::to_string(*status);
  if (fs::exists(ui_socket(root / "sock"))) return "bound its socket";
  return s.err();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing token file is made with a new random token, only this account's, and the service
// says so once, without the secret; the next start reads the same file and says nothing.
TEST(AccessSettings, AMissingTokenFileIsMadeOnce) {
  TempDir root;
  const fs::path dir = root / "state" / "run";
  const fs::path file = dir / "token";
  ServiceOptions o = default_options(root);
  o.env["KOVA_UI_TOKEN_FILE"] = file.string();
  o.umask = 0;  // the modes must not depend on the umask
  const fs::path sock = ui_socket(root / "sock");
  std::string token;
  for (int start = 0; start < 2; ++start) {
    Service s(o);
    ASSERT_TRUE(s.wait_listening(sock)) << s.err();
    if (start == 0) {
      token = read_all(file);
      ASSERT_EQ(token.size(), 65u) << token;
      EXPECT_EQ(token.back(), '\n');
      token.pop_back();
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    } else {
      EXPECT_EQ(read_all(file), token + "\n") << "the second start keeps the token";
    }
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const fs::path& d : {dir, dir.parent_path()}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
    std::string rpc = "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n";
    EXPECT_EQ(status_of(round_trip(sock, rpc + "Connection: close\r\n\r\n{}")), 401);
    EXPECT_EQ(status_of(round_trip(sock, rpc + "Authorization: Bearer " + token +
                                             "\r\nConnection: close\r\n\r\n{}")),
              relayed);
    s.signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit());
    const std::string err = s.err();
    EXPECT_EQ(err.find(token), std::string::npos) << "the secret stays out of the journal";
    const std::string notice = "made a new access token in " + file.string();
    if (start == 0) {
      EXPECT_NE(err.find(notice), std::string::npos) << err;
      EXPECT_EQ(err.find(notice, err.find(notice) + 1), std::string::npos) << err;
      EXPECT_NE(err.find("#token=$(cat '" + file.string() + "')"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("access token"), std::string::npos) << err;
    }
  }
}

// What is in the token file's place, or its directory's, that another account could have put
// there: the service refuses to start and makes nothing.
TEST(AccessSettings, TokenFilesNotOursAreRefused) {
  const std::string good_name = "good";
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)>
        setup;  // makes the case under the root, gives the file
    const char* message;
    bool needs_root;
  } cases[] = {
      {"a link to a good token file",
       [&](const fs::path& r) {
         fs::create_symlink(r / good_name, r / "token");
         return r / "token";
       },
       "a symbolic link", false},
      {"a link to nowhere (never followed to make a file)",
       [](const fs::path& r) {
         fs::create_symlink(r / "elsewhere", r / "token");
         return r / "token";
       },
       "a symbolic link", false},
      {"a missing file in a directory others may write",
       [](const fs::path& r) {
         fs::create_directory(r / "shared");
         fs::permissions(r / "shared", fs::perms::all, fs::perm_options::replace);
         return r / "shared" / "token";
       },
       "writable by group or others", false},
      {"a missing file under a regular file",
       [](const fs::path& r) {
         std::ofstream(r / "plain") << "x";
         return r / "plain" / "token";
       },
       "Not a directory (os error 20)", false},
      {"a file of another account",
       [&](const fs::path& r) {
         fs::copy_file(r / good_name, r / "token");
         if (::chown((r / "token").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         return r / "token";
       },
       "owned by another user", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir root;
    {
      std::ofstream(root / good_name) << kToken << "\n";
      fs::permissions(root / good_name, fs::perms::owner_read, fs::perm_options::replace);
    }
    const fs::path file = c.setup(root.path());
    const std::string err = start_refused(root, file);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(fs::exists(root / "elsewhere")) << c.name;
    EXPECT_FALSE(fs::exists(root / "shared" / "token")) << c.name;
  }
}

TEST(AccessSettings, UsableValuesStart) {
  TempDir root;
  ServiceOptions o = default_options(root);
  const fs::path token = root / "token";
  std::ofstream(token) << kToken << "\r\n";
  fs::permissions(token, fs::perms::owner_read, fs::perm_options::replace);
  o.env["KOVA_UI_TOKEN_FILE"] = token.string();
  o.env["KOVA_UI_ALLOWED_HOSTS"] = " , dash.example ,";
  o.env["KOVA_UI_FRAME_ANCESTORS"] = "HTTPS://Shell.Example";
  Service s(o);
  const fs::path sock = ui_socket(root / "sock");
  ASSERT_TRUE(s.wait_listening(sock)) << s.err();
  // The trailing CR LF is not part of the token.
  std::string r =
      round_trip(sock, "GET / HTTP/1.1\r\nHost: dash.example\r\nAuthorization: Bearer " + kToken +
                           "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(r), 200) << r.substr(0, 300);
  EXPECT_EQ(header_of(r, "Content-Security-Policy"),
            "frame-ancestors 'self' https://shell.example");
}

}  // namespace
}  // namespace kova::test
