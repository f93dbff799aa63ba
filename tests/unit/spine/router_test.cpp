// Route matching: literal and capture patterns, the 404/405/400 outcomes and percent-decoding.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "http.hpp"
#include "routes.hpp"

namespace kova::http {
namespace {

using bhttp::verb;
using Kind = Router::Match::Kind;

// Runs a matched handler to completion and returns its complete response.
// Runs the matched handler, whichever kind it is (one that answers at once, or a coroutine).
Response call(const Router::Match& m, const bhttp::fields& headers = {}) {
  // The request is always a GET carrying the match's decoded capture, so a handler sees the
  // parameter the router produced rather than the raw target.
  Request req{verb::get, headers, {}, m.param, 11};
  // A match whose handler answers at once is called directly with no event loop; std::get fails
  // the test if the reply holds anything other than a Response.
  if (m.now) return std::get<Response>((*m.now)(req));
  // Otherwise the coroutine is spawned on a private io_context: run() returns once it finishes
  // because nothing else is queued, so f.get() never waits.
  asio::io_context io;
  std::future<Reply> f = asio::co_spawn(io, (*m.handler)(req), asio::use_future);
  io.run();
  return std::get<Response>(f.get());
}

// The name is captured by value so it outlives the call, and each test tells which route matched
// by reading it back from the response body.
Handler named(std::string name) {
  return [name](Request&) -> awaitable<Reply> {
    Response r;
    r.body = name;
    co_return r;
  };
}

// The application's table with stand-in handlers that answer their own name.
Router table() {
  Router r;
  r.route(verb::get, "/", named("index"))
      .route(verb::get, "/health", named("health"))
      .route(verb::get, "/.well-known/kovaservice.json", named("discovery"))
      .route(verb::get, "/static/{*path}", named("static"));
  // The proxy routes are built in a second router and merged, so these tests also check that merge
  // keeps each route's method, capture and body flag; the true on /rpc is the only one in the
  // table.
  Router proxy;
  proxy.route(verb::post, "/rpc", named("rpc"), true)
      .route(verb::get, "/sse/session/{id}", named("sse"));
  r.merge(std::move(proxy));
  return r;
}

struct FoundCase {
  verb method;
  const char* target;
  const char* handler;
  std::string param;
};

TEST(Router, MatchesLiteralAndCapturePatterns) {
  const Router r = table();
  // The query string is cut off before matching and never reaches the capture; {*path} takes the
  // rest verbatim, extra slashes and .. segments included, and percent-decoding runs after the
  // split, so /sse/session/a%2Fb matches with id "a/b" while a real slash would not match at all.
  const FoundCase cases[] = {
      {verb::get, "/", "index", ""},
      {verb::get, "/?tab=logs", "index", ""},
      {verb::get, "/health", "health", ""},
      {verb::get, "/health?x=1", "health", ""},
      {verb::get, "/.well-known/kovaservice.json", "discovery", ""},
      {verb::get, "/static/css/dashboard.css", "static", "css/dashboard.css"},
      {verb::get, "/static/css/fonts/bootstrap-icons.woff2?dd2140", "static",
       "css/fonts/bootstrap-icons.woff2"},
      {verb::get, "/static//css/dashboard.css", "static", "/css/dashboard.css"},
      {verb::get, "/static/js/../css/dashboard.css", "static", "js/../css/dashboard.css"},
      {verb::get, "/static/js%2Fdashboard.js", "static", "js/dashboard.js"},
      {verb::get, "/static/css%5Cdashboard.css", "static", "css\\dashboard.css"},
      {verb::get, "/static/a%3Fb?c", "static", "a?b"},
      {verb::get, "/static/caf%C3%A9", "static", "caf\xC3\xA9"},
      {verb::post, "/rpc", "rpc", ""},
      {verb::post, "/rpc?id=1", "rpc", ""},
      {verb::get, "/sse/session/7", "sse", "7"},
      {verb::get, "/sse/session/a%2Fb", "sse", "a/b"},
      {verb::get, "/sse/session/x%20y?last=3", "sse", "x y"},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.target);
    ASSERT_EQ(m.kind, Kind::found) << c.target;
    EXPECT_EQ(call(m).body, c.handler) << c.target;
    EXPECT_EQ(m.param, c.param) << c.target;
    // Every target here is asked with its route's own method, so no match is flagged as HEAD.
    EXPECT_FALSE(m.head) << c.target;
    // Only the route registered with true asks for its body to be collected before the handler
    // runs.
    EXPECT_EQ(m.collect_body, std::string(c.handler) == "rpc") << c.target;
  }
}

TEST(Router, HeadIsServedByEveryGetRoute) {
  const Router r = table();
  for (const char* target :
       {"/", "/health", "/.well-known/kovaservice.json", "/static/favicon.svg", "/sse/session/1"}) {
    // HEAD is never registered, yet it matches each GET route and is marked so the response can go
    // out without a body.
    auto m = r.match(verb::head, target);
    ASSERT_EQ(m.kind, Kind::found) << target;
    EXPECT_TRUE(m.head) << target;
  }
}

TEST(Router, UnknownPathsAreNotFound) {
  const Router r = table();
  // Matching is exact and case-sensitive: a trailing slash, an empty catch-all, a missing or extra
  // segment, or an encoded slash in a literal all give not_found, with an empty Allow, for every
  // method.
  for (const char* target :
       {"/health/", "/HEALTH", "/index.html", "//", "/rpc/", "/static/", "/static", "/sse/session/",
        "/sse/session/a/b", "/sse/session", "/.well-known/", "/healthz", "/%2Fhealth"}) {
    for (verb method : {verb::get, verb::post, verb::head}) {
      auto m = r.match(method, target);
      EXPECT_EQ(m.kind, Kind::not_found) << bhttp::to_string(method) << ' ' << target;
      EXPECT_EQ(m.allow, "") << target;
    }
  }
}

TEST(Router, WrongMethodGives405WithAllow) {
  const Router r = table();
  // Allow is a comma list with no spaces; a GET route advertises HEAD as well, but a POST-only
  // route gets no implied HEAD, so HEAD /rpc is a 405.
  const struct {
    verb method;
    const char* target;
    const char* allow;
  } cases[] = {
      {verb::post, "/health", "GET,HEAD"},
      {verb::put, "/", "GET,HEAD"},
      {verb::delete_, "/.well-known/kovaservice.json", "GET,HEAD"},
      {verb::post, "/static/css/dashboard.css", "GET,HEAD"},
      {verb::options, "/sse/session/7", "GET,HEAD"},
      {verb::get, "/rpc", "POST"},
      {verb::head, "/rpc", "POST"},
      {verb::put, "/rpc?x", "POST"},
  };
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.target);
    EXPECT_EQ(m.kind, Kind::method_not_allowed) << c.target;
    EXPECT_EQ(m.allow, c.allow) << c.target;
  }
}

TEST(Router, CaptureThatIsNotUtf8AfterDecodingIsBadParam) {
  const Router r = table();
  const struct {
    const char* target;
    const char* name;
  } cases[] = {
      {"/static/%FF", "path"},  {"/static/css/%C3", "path"},   {"/static/%ED%A0%80", "path"},
      {"/static/\xFF", "path"}, {"/sse/session/%C0%AF", "id"}, {"/sse/session/%E2%82", "id"},
  };
  // Each capture is decoded and then checked as UTF-8, and param_name names the capture that
  // failed: %C3 is cut short, %ED%A0%80 is a surrogate, %C0%AF is overlong, and a raw \xFF byte
  // fails without any escape.
  for (const auto& c : cases) {
    auto m = r.match(verb::get, c.target);
    EXPECT_EQ(m.kind, Kind::bad_param) << c.target;
    EXPECT_EQ(m.param_name, c.name) << c.target;
  }
  // A wrong method wins over the capture check: the route never runs.
  EXPECT_EQ(r.match(verb::post, "/static/%FF").kind, Kind::method_not_allowed);
}

TEST(Router, ApplicationPageGroupIsWired) {
  const Router r = routes::router();
  // The real table is compared with direct calls of the same route functions, so only the wiring
  // is under test here.
  EXPECT_EQ(call(r.match(verb::get, "/health")).payload(), routes::health().payload());
  EXPECT_EQ(call(r.match(verb::get, "/.well-known/kovaservice.json")).payload(),
            routes::kovaservice_discovery().payload());
  auto page = call(r.match(verb::get, "/"));
  EXPECT_TRUE(page.payload().starts_with("<!DOCTYPE html>")) << page.payload().substr(0, 40);
  auto file = call(r.match(verb::get, "/static/favicon.svg"));
  EXPECT_EQ(file.status, 200u);
  EXPECT_NE(file.payload().find("<svg"), std::string_view::npos);
  EXPECT_EQ(r.match(verb::post, "/").allow, "GET,HEAD");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"js%2Fdashboard.js", "js/dashboard.js"},
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"a+b", "a+b"},
      {"%20", " "},
      {"%00", std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%2", "a%2"},
      {"%zz", "%zz"},
      {"%g1", "%g1"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"end%41", "endA"},
  };
  // Only % followed by two hex digits of either case is decoded, + stays as is, and each escape is
  // decoded once: in %%41 the first % has no hex pair and is kept, and %2541 gives %41.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(HttpDate, IsTheImfFixdateInGmt) {
  const struct {
    std::time_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    // The date has a fixed width of 29 characters, and format_http_date fills the array exactly
    // with no terminator, so the whole array is compared.
    std::array<char, 29> out;
    format_http_date(c.t, out);
    EXPECT_EQ(std::string_view(out.data(), out.size()), c.text);
  }
  EXPECT_EQ(http_date_now().size(), 29u);
}

}  // namespace
}  // namespace kova::http
