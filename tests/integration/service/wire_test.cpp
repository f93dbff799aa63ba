// The service over its socket: exact response bytes, routing outcomes, HTTP/1.0, persistent
// connections, and requests the parser refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service.hpp"

namespace kova::test {
namespace {

// Compact JSON with no spaces; its 62 bytes are the Content-Length that the close-announcing case
// in DocumentsAreByteExactOnTheWire writes out literally.
const std::string health_json = R"({"service":"kova_runner_rhai","status":"ok","version":"0.5.0"})";
const std::string discovery_json =
    R"({"description":"Web admin interface for the kova_runner_rhai_server","name":"kova_runner_rhai",)"
    R"("protocol":"ui","socket":"ui","title":"Kova Runner Rhai Dashboard","version":"0.5.0"})";

// Headers the service adds to every answer.
const std::string baseline = "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

// Builds the full expected 200 JSON answer. The headers come in a fixed order: status line,
// Content-Type, the baseline pair, Content-Length, blank line, body. The comparison is byte-exact
// after without_date, so any reordering in the service fails every test that uses this.
std::string json_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + baseline +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Wire : public ::testing::Test {
 protected:
  // One RunningService is started before the first Wire test and torn down after the last. Every
  // test here talks to the same process, so a test that left it broken would fail the ones after
  // it.
  static void SetUpTestSuite() { svc_ = std::make_unique<RunningService>(); }
  static void TearDownTestSuite() { svc_.reset(); }
  static const fs::path& sock() { return svc_->socket; }
  static std::unique_ptr<RunningService> svc_;
};
// The static member needs this out-of-class definition; it starts empty until SetUpTestSuite fills
// it.
std::unique_ptr<RunningService> Wire::svc_;

// Two requests go over one connection, so the first answer must not close it. The third request
// uses a fresh round trip with "Connection: close", which must add exactly one "Connection: close"
// header after Content-Length.
TEST_F(Wire, DocumentsAreByteExactOnTheWire) {
  Client c(sock());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(health_json));
  ASSERT_TRUE(c.send("GET /.well-known/kovaservice.json HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(discovery_json));
  // Without a Host header too, and the close is announced when the client asks for it.
  EXPECT_EQ(without_date(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + baseline +
                "Content-Length: 62\r\nConnection: close\r\n\r\n" + health_json);
}

// One row of RouterOutcomes: the request line without its version, and the expected status,
// headers and body.
struct RouteCase {
  const char* request;  // request line
  int status;
  const char* content_type;  // nullptr: no Content-Type header
  const char* allow;         // nullptr: no Allow header
  std::string body;
};

// The 404 cases show that paths are matched exactly: a trailing slash, different case, a doubled
// slash or a ".." segment are not normalised onto a known file. The 405 cases carry an Allow
// header, and undecodable percent escapes give a 400 whose text names the offending segment.
TEST_F(Wire, RouterOutcomes) {
  const RouteCase cases[] = {
      {"GET /health?x=1", 200, "application/json", nullptr, health_json},
      {"GET /health/", 404, nullptr, nullptr, ""},
      {"GET /index.html", 404, nullptr, nullptr, ""},
      {"GET /sse/session/a/b", 404, nullptr, nullptr, ""},
      {"GET /static/", 404, nullptr, nullptr, ""},
      {"GET /static/CSS/dashboard.css", 404, nullptr, nullptr, ""},
      {"GET /static//css/dashboard.css", 404, nullptr, nullptr, ""},
      {"GET /static/js/../css/dashboard.css", 404, nullptr, nullptr, ""},
      {"POST /health", 405, nullptr, "GET,HEAD", ""},
      {"DELETE /", 405, nullptr, "GET,HEAD", ""},
      {"POST /static/favicon.svg", 405, nullptr, "GET,HEAD", ""},
      {"GET /rpc", 405, nullptr, "POST", ""},
      {"GET /static/%FF", 400, "text/plain; charset=utf-8", nullptr,
       "Invalid URL: Invalid UTF-8 in `path`"},
      {"GET /sse/session/%C3", 400, "text/plain; charset=utf-8", nullptr,
       "Invalid URL: Invalid UTF-8 in `id`"},
  };
  // All on one connection: none of these outcomes may end it.
  Client c(sock());
  for (const auto& rc : cases) {
    // Content-Length: 0 is sent even on GET so that the POST and DELETE rows are framed the same
    // way and the next request on the connection is found where expected.
    ASSERT_TRUE(c.send(std::string(rc.request) +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r) << rc.request;
    EXPECT_EQ(status_of(*r), rc.status) << rc.request;
    EXPECT_EQ(header_of(*r, "Content-Type"),
              rc.content_type ? std::optional<std::string>(rc.content_type) : std::nullopt)
        << rc.request;
    EXPECT_EQ(header_of(*r, "Allow"),
              rc.allow ? std::optional<std::string>(rc.allow) : std::nullopt)
        << rc.request;
    EXPECT_EQ(body_of(*r), rc.body) << rc.request;
    // Content-Length must match the body, including "0" for the empty 404, 405 and other bodies.
    EXPECT_EQ(header_of(*r, "Content-Length"), std::to_string(rc.body.size())) << rc.request;
  }
}

// The escaped %5C and %2F targets are still served with the right type. The woff2 query string is
// ignored for lookup.
TEST_F(Wire, StaticFilesCarryTheirTypes) {
  const struct {
    const char* target;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/static/js/dashboard.js", "text/javascript", ""},
      {"/static/openrpc.json", "application/json", "\"openrpc\""},
      {"/static/docs/sessions.md", "text/markdown", ""},
      {"/static/css/fonts/bootstrap-icons.woff2?dd2140", "font/woff2", "wOF2"},
      {"/static/css%5Cdashboard.css", "text/css", ""},
      {"/static/js%2Fhljs-toml.min.js", "text/javascript", "toml"},
      {"/static/favicon.svg", "image/svg+xml", "<svg"},
  };
  Client c(sock());
  for (const auto& sc : cases) {
    ASSERT_TRUE(c.send(std::string("GET ") + sc.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto r = c.response();
    ASSERT_TRUE(r) << sc.target;
    EXPECT_EQ(status_of(*r), 200) << sc.target;
    EXPECT_EQ(header_of(*r, "Content-Type"), sc.type) << sc.target;
    EXPECT_FALSE(body_of(*r).empty()) << sc.target;
    // An empty `contains` string is found at position 0 of any body, so those rows only check
    // status, type and non-emptiness.
    EXPECT_NE(body_of(*r).find(sc.contains), std::string::npos) << sc.target;
  }
  // The largest file arrives whole.
  ASSERT_TRUE(c.send("GET /static/css/bootstrap.min.css HTTP/1.1\r\n\r\n"));
  auto big = c.response();
  ASSERT_TRUE(big);
  // Expected size in bytes of the largest static file as served.
  EXPECT_EQ(body_of(*big).size(), 232803u);
}

// Large files leave through the kernel's file path; a reader that lets the socket fill up
// must still get every byte, and the request pipelined behind them its own answer.
TEST_F(Wire, LargeFilesArriveByteExactAlsoToASlowReader) {
  // If the file cannot be opened, `expected` is empty and the size check below fails at once,
  // instead of comparing against nothing.
  std::ifstream in(KOVA_LIBRARY_CSS, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  ASSERT_GT(expected.size(), 200000u);
  Client c(sock());
  const std::string get_css =
      "GET /static/css/bootstrap.min.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Three requests in one write: the service must answer them in order even though the first two
  // answers are large.
  ASSERT_TRUE(c.send(get_css + get_css + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client does not read during this pause, so the service's writes block on a full socket and
  // must resume later without losing bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // two files do not fit the socket
  for (int i = 0; i < 2; ++i) {
    auto r = c.response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(header_of(*r, "Content-Length"), std::to_string(expected.size()));
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing two 200 KB strings when they
    // differ.
    EXPECT_TRUE(body_of(*r) == expected) << "file " << i << " differs";
  }
  // The small answer after the two files shows the pipelined request was neither dropped nor
  // merged into a file body.
  EXPECT_EQ(without_date(c.response()), json_response(health_json));
}

// Each HEAD answer must equal the head part of a GET answer from a separate connection. It is cut
// at the first blank line plus its 4 bytes, so Content-Length still gives the GET body size.
TEST_F(Wire, HeadGivesTheHeadersWithoutABody) {
  Client c(sock());
  for (const char* target :
       {"/.well-known/kovaservice.json", "/health", "/", "/static/css/dashboard.css"}) {
    Client get(sock());
    ASSERT_TRUE(get.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n"));
    auto full = get.response();
    ASSERT_TRUE(full);
    ASSERT_TRUE(c.send(std::string("HEAD ") + target + " HTTP/1.1\r\n\r\n"));
    auto head = c.response(true);
    ASSERT_TRUE(head) << target;
    EXPECT_EQ(without_date(*head), without_date(full->substr(0, full->find("\r\n\r\n") + 4)))
        << target;
  }
  // Had a body been sent, it would show up in front of this answer.
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(health_json));
}

// Every request on this connection carries its own prefix, and each page must reflect only its
// own.
TEST_F(Wire, PageFollowsThePrefixOfEachRequest) {
  Client c(sock());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Forwarded-Prefix: /apps/runner/\r\n\r\n"));
  auto a = c.response();
  // The header name in lower case must still be recognised.
  ASSERT_TRUE(c.send("GET /?x HTTP/1.1\r\nx-forwarded-prefix: //evil.example\r\n\r\n"));
  auto b = c.response();
  // The tab in this prefix must yield the same page as the "//evil.example" prefix; the tabbed
  // result is compared with b below.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX-Forwarded-Prefix: /\t/evil.example\r\n\r\n"));
  auto tabbed = c.response();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
  auto plain = c.response();
  ASSERT_TRUE(a && b && tabbed && plain);
  for (const auto* r : {&*a, &*b, &*tabbed, &*plain}) {
    EXPECT_EQ(status_of(*r), 200);
    EXPECT_EQ(header_of(*r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->find("<i class=\"bi bi-person-fill me-1\"></i>tester</span>"), std::string::npos);
  }
  // The trailing slash of "/apps/runner/" is dropped in base-path, and static links are built
  // under it.
  EXPECT_NE(a->find("<meta name=\"base-path\" content=\"/apps/runner\">"), std::string::npos);
  EXPECT_NE(a->find("href=\"/apps/runner/static/favicon.svg?v="), std::string::npos);
  // A leading double slash is reduced to one, so no emitted link starts with "//", as the two
  // checks after this confirm.
  EXPECT_NE(b->find("src=\"/evil.example/static/js/dashboard.js?v="), std::string::npos);
  EXPECT_EQ(b->find("href=\"//"), std::string::npos);
  EXPECT_EQ(b->find("src=\"//"), std::string::npos);
  EXPECT_EQ(body_of(*tabbed), body_of(*b));
  EXPECT_NE(plain->find("<meta name=\"base-path\" content=\"\">"), std::string::npos);
  EXPECT_NE(plain->find("src=\"/static/js/dashboard.js?v="), std::string::npos);
}

// An HTTP/1.0 request is answered with "Connection: close" even though the client did not ask for
// it.
TEST_F(Wire, Http10IsAnsweredAndClosed) {
  std::string r = round_trip(sock(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(header_of(r, "Connection"), "close");
  EXPECT_EQ(body_of(r), health_json);
  // A HEAD over HTTP/1.0 as well.
  std::string h = round_trip(sock(), "HEAD /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status_of(h), 200);
  EXPECT_EQ(body_of(h), "");
}

// Requests and answers alternate first. Then three are pipelined, and the middle 404 must not
// disturb the ones around it.
TEST_F(Wire, PersistentConnectionsCarryManyRequests) {
  Client c(sock());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(health_json));
  ASSERT_TRUE(c.send("GET /.well-known/kovaservice.json HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(discovery_json));
  // Pipelined: three requests in one write, answered in order.
  ASSERT_TRUE(
      c.send("GET /health HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\nGET "
             "/.well-known/kovaservice.json HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(without_date(c.response()), json_response(health_json));
  // A 404 carries only the baseline headers and a zero length: no Content-Type and no body.
  EXPECT_EQ(without_date(c.response()),
            "HTTP/1.1 404 Not Found\r\n" + baseline + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(without_date(c.response()), json_response(discovery_json));
  // The connection stays open until the client ends it.
  c.shutdown_write();
  // After the client's write side is shut, the service ends the connection.
  EXPECT_TRUE(c.closed());
}

TEST_F(Wire, ManyClientsAtOnceAreEachAnsweredInOrder) {
  // 32 threads times 20 rounds times 2 requests gives 1280 pipelined requests in total.
  constexpr int clients = 32, rounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < clients; ++i) {
    // `i` is copied into each thread because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      Client c(sock());
      const std::string prefix = "/c" + std::to_string(i);
      for (int r = 0; r < rounds; ++r) {
        // Each round pipelines a health check and a page whose prefix is unique to this client. A
        // page showing another client's prefix would mean answers were crossed between
        // connections.
        if (!c.send("GET /health HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nX-Forwarded-Prefix: " + prefix +
                    "\r\n\r\n"))
          return;
        auto h = c.response();
        auto page = c.response();
        if (!h || without_date(*h) != json_response(health_json) || !page ||
            page->find("content=\"" + prefix + "\">") == std::string::npos) {
          return;
        }
      }
      // Only a client that passes all 20 rounds counts; any failed send or mismatch returns early
      // without counting.
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), clients);
}

TEST_F(Wire, UnparsableRequestsGet400AndAClosedConnection) {
  // Malformed request lines, header lines without a colon, a space inside a header name, a tab as
  // separator, bare LF line endings, and raw binary bytes.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /health\r\n\r\n",
      "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET\t/health HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\nHost: x\n\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
  };
  for (const char* raw : cases) {
    Client c(sock());
    ASSERT_TRUE(c.send(raw));
    // Shutting the write side means the service sees EOF after the bytes and cannot wait for more
    // input.
    c.shutdown_write();
    std::string r = c.until_close();
    EXPECT_EQ(without_date(r), "HTTP/1.1 400 Bad Request\r\n" + baseline +
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n")
        << raw;
  }
  // A fresh connection still gets 200, so none of the bad requests stopped the service.
  EXPECT_EQ(status_of(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

TEST_F(Wire, OversizedHeadGets431AndAClosedConnection) {
  const std::string filler(20000, 'a');
  // One long header value, one long target, and many short headers (20890 bytes in total for
  // indices 0 to 1999), so each form of oversized head is covered.
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nX-Big: " + filler + "\r\n\r\n",
      "GET /" + filler + " HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\r\n" +
          [] {
            std::string many;
            for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
            return many;
          }() +
          "\r\n",
  };
  for (const auto& raw : cases) {
    Client c(sock());
    // The result is ignored because the service may answer and close before all bytes are written.
    c.send(raw);  // the service may stop reading before the end
    std::string r = c.until_close();
    EXPECT_EQ(without_date(r), "HTTP/1.1 431 Request Header Fields Too Large\r\n" + baseline +
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(status_of(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

TEST_F(Wire, EndlessHeadDoesNotGrowMemory) {
  // The resident size is read from the shared service before any data is sent.
  long before = svc_->service->rss_kib();
  Client c(sock());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nX-Endless: "));
  // Keep sending until the service refuses more: it must stop reading long before 64 MiB.
  const std::string block(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < 64u * 1024 * 1024 && c.send(block)) sent += block.size();
  EXPECT_LT(sent, 64u * 1024 * 1024);
  std::string r = c.until_close();
  EXPECT_EQ(status_of(r), 431);
  long after = svc_->service->rss_kib();
  // Growth is allowed up to 8 MiB (8 × 1024 KiB), far below the 64 MiB the client may offer.
  EXPECT_LT(after - before, 8 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
  EXPECT_EQ(status_of(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

}  // namespace
}  // namespace kova::test
