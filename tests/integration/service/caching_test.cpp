// The service over its socket: compressed forms of the static files and the page, validators and
// 304 answers, cache lifetimes of versioned and plain URLs, and the Date of every answer.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "decode.hpp"
#include "service.hpp"

namespace kova::test {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened records a test failure but does
// not stop the test, and yields an empty string, which then fails the later comparisons.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The store's files as they lie in the source tree (the bundled scripts as the build made them).
std::string source_of(std::string_view name) {
  // KOVA_SOURCE_DIR and KOVA_STAGE_DIR are build-time macros. Names not handled by a branch below
  // are looked up under static/ in the source tree.
  const std::string root = KOVA_SOURCE_DIR;
  if (name == "js/dashboard.js" || name == "js/log-viewer.js")
    return read_file(std::string(KOVA_STAGE_DIR) + "/" + std::string(name));
  // The URL name and the file compared against it differ here: the served chart.umd.min.js must
  // match the bytes of chart.umd.js in node_modules.
  if (name == "js/chart.umd.min.js")
    return read_file(root + "/node_modules/chart.js/dist/chart.umd.js");
  if (name == "css/bootstrap.min.css")
    return read_file(root + "/node_modules/bootstrap/dist/css/bootstrap.min.css");
  if (name == "css/fonts/bootstrap-icons.woff2") {
    return read_file(root + "/node_modules/bootstrap-icons/font/fonts/bootstrap-icons.woff2");
  }
  return read_file(root + "/static/" + std::string(name));
}

// Each call opens a fresh Client, so no state is carried between requests. Each line in
// extra_headers must end in CRLF, because only the final blank line is added here. A missing
// response records a failure and returns an empty string.
std::string get(const fs::path& sock, std::string_view target,
                std::string_view extra_headers = "") {
  Client c(sock);
  EXPECT_TRUE(c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                     std::string(extra_headers) + "\r\n"));
  auto r = c.response();
  EXPECT_TRUE(r) << target;
  return r.value_or("");
}

// Group 1 is the 16 lowercase hex digits and group 2 the optional form suffix. The quotes are part
// of the match, so an unquoted or weak W/ tag does not match.
const std::regex etag_form(R"re("([0-9a-f]{16})(-gz|-br)?")re");

// All tests in the suite share one running service, started before the first test and destroyed
// after the last. Anything the service keeps, such as made pages, carries over from test to test.
class Caching : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = std::make_unique<RunningService>(); }
  static void TearDownTestSuite() { svc_.reset(); }
  static const fs::path& sock() { return svc_->socket; }
  static std::unique_ptr<RunningService> svc_;
};
std::unique_ptr<RunningService> Caching::svc_;

TEST_F(Caching, AcceptEncodingChoosesTheFormAndEveryFormDecodesToTheFile) {
  // Worked cases: "br;q=0, *" gives gzip, since br is refused and * still admits gzip. "identity,
  // gzip;q=0.5" gives no encoding, since identity at q=1 outranks gzip. An equal q, as in
  // "gzip;q=1.0, br;q=1.000", goes to br. A malformed or out-of-range q, or an unknown parameter,
  // leaves that entry out.
  const struct {
    const char* headers;   // request header lines
    const char* encoding;  // expected Content-Encoding; nullptr: none
  } cases[] = {
      {"", nullptr},
      {"Accept-Encoding: gzip\r\n", "gzip"},
      {"Accept-Encoding: br\r\n", "br"},
      {"Accept-Encoding: gzip, deflate, br, zstd\r\n", "br"},
      {"Accept-Encoding: BR\r\n", "br"},
      {"Accept-Encoding: x-gzip\r\n", "gzip"},
      {"Accept-Encoding: br;q=0, gzip\r\n", "gzip"},
      {"Accept-Encoding: br;q=0.4, gzip;q=0.5\r\n", "gzip"},
      {"Accept-Encoding: gzip;q=0.5 , br ; q=0.9\r\n", "br"},
      {"Accept-Encoding: gzip;q=1.0, br;q=1.000\r\n", "br"},
      {"Accept-Encoding: gzip;q=0\r\n", nullptr},
      {"Accept-Encoding: gzip;q=0.000\r\n", nullptr},
      {"Accept-Encoding: gzip;q=1.5\r\n", nullptr},
      {"Accept-Encoding: gzip;q=abc, br;q=0.0001\r\n", nullptr},
      {"Accept-Encoding: gzip;level=9\r\n", nullptr},
      {"Accept-Encoding: *\r\n", "br"},
      {"Accept-Encoding: *;q=0\r\n", nullptr},
      {"Accept-Encoding: br;q=0, *\r\n", "gzip"},
      {"Accept-Encoding: identity\r\n", nullptr},
      {"Accept-Encoding: identity, gzip;q=0.5\r\n", nullptr},
      {"Accept-Encoding: identity;q=0.1, gzip;q=0.5\r\n", "gzip"},
      {"Accept-Encoding: identity;q=0\r\n", nullptr},
      {"Accept-Encoding: deflate\r\n", nullptr},
      {"Accept-Encoding:\r\n", nullptr},
      {"Accept-Encoding: ,,\r\n", nullptr},
      {"Accept-Encoding: gzip;q=0.1\r\nAccept-Encoding: br\r\n", "br"},
  };
  // A small file, files that leave through sendfile in every form, and one that has no
  // encoded form at all (woff2 is compressed already).
  for (const char* name : {"css/dashboard.css", "js/chart.umd.min.js", "css/bootstrap.min.css"}) {
    const std::string file = source_of(name);
    // Across all cases the set must end with exactly three values: plain, gzip and br. So each
    // form's validator must stay the same between requests, and the forms must differ from each
    // other.
    std::set<std::string> etags;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " with " + c.headers);
      const std::string r = get(sock(), std::string("/static/") + name, c.headers);
      ASSERT_EQ(status_of(r), 200);
      EXPECT_EQ(header_of(r, "Content-Encoding"),
                c.encoding ? std::optional<std::string>(c.encoding) : std::nullopt);
      EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(body_of(r).size()));
      EXPECT_EQ(header_of(r, "Vary"), "Accept-Encoding");
      EXPECT_EQ(header_of(r, "Cache-Control"), "no-cache");
      const auto decoded = decoded_body(r);
      ASSERT_TRUE(decoded);
      // EXPECT_TRUE is used instead of EXPECT_EQ so a mismatch does not print whole file bodies.
      EXPECT_TRUE(*decoded == file) << "decoded body differs from the file";
      if (c.encoding) {
        // An encoded form only counts if it is strictly smaller than the file.
        EXPECT_LT(body_of(r).size(), file.size());
      }
      const std::string etag = header_of(r, "ETag").value_or("");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(etag, m, etag_form)) << etag;
      // Maps the expected encoding to the ETag suffix: none gives an empty group 2, gzip gives
      // "-gz" and br gives "-br".
      EXPECT_EQ(m[2].str(), !c.encoding ? "" : std::string(c.encoding) == "gzip" ? "-gz" : "-br");
      etags.insert(etag);
    }
    EXPECT_EQ(etags.size(), 3u) << name << ": one validator per form";
  }
  // The font is asked for with both codings accepted. It must still come back unencoded, byte for
  // byte, and without Vary, since no other form of it exists.
  const std::string font = source_of("css/fonts/bootstrap-icons.woff2");
  const std::string r =
      get(sock(), "/static/css/fonts/bootstrap-icons.woff2", "Accept-Encoding: br, gzip\r\n");
  EXPECT_EQ(header_of(r, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(header_of(r, "Vary"), std::nullopt);
  EXPECT_TRUE(body_of(r) == font);
}

TEST_F(Caching, PlainClientsGetTheFileBytesUnchanged) {
  // With no Accept-Encoding header, every listed file, including the bundled and vendored ones,
  // must arrive exactly as in source_of.
  for (const char* name : {"css/dashboard.css", "js/dashboard.js", "docs/overview.md",
                           "favicon.svg", "css/bootstrap.min.css", "js/chart.umd.min.js"}) {
    const std::string r = get(sock(), std::string("/static/") + name);
    EXPECT_TRUE(body_of(r) == source_of(name)) << name;
    EXPECT_EQ(header_of(r, "Content-Encoding"), std::nullopt) << name;
  }
}

TEST_F(Caching, IfNoneMatchAnswers304OnlyForTheCurrentForm) {
  const std::string target = "/static/css/dashboard.css";
  const std::string ae = "Accept-Encoding: br, gzip\r\n";
  // Both codings are accepted, so this answer is the br form. Its ETag is the validator that the
  // cases below must match.
  const std::string full = get(sock(), target, ae);
  const std::string br = header_of(full, "ETag").value_or("");
  const std::string gz =
      header_of(get(sock(), target, "Accept-Encoding: gzip\r\n"), "ETag").value_or("");
  const std::string plain = header_of(get(sock(), target), "ETag").value_or("");
  ASSERT_FALSE(br.empty() || gz.empty() || plain.empty());
  // A match needs an exact strong-form token: W/ is accepted as a weak prefix, but lowercase w/ is
  // not. A * counts only when it stands alone, so "br, *" is 200. Any malformed or unquoted entry,
  // as in "br, junk", spoils the whole list and gives 200. Empty list elements and surrounding
  // spaces are skipped.
  const struct {
    std::string if_none_match;
    int status;
  } cases[] = {
      {br, 304},
      {"W/" + br, 304},
      {"\"other\", " + br, 304},
      {"\"other\",," + br + " ,", 304},
      {"*", 304},
      {" * ", 304},
      {gz, 200},
      {plain, 200},
      {"\"0000000000000000-br\"", 200},
      {br.substr(1, br.size() - 2), 200},
      {br + ", junk", 200},
      {br + ", *", 200},
      {"W/" + br.substr(1), 200},
      {"w/" + br, 200},
      {"\"a\"b\", " + br, 200},
      {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("If-None-Match: " + c.if_none_match);
    const std::string r = get(sock(), target, ae + "If-None-Match: " + c.if_none_match + "\r\n");
    EXPECT_EQ(status_of(r), c.status);
    // Either way the answer names the current form, its validator and lifetime.
    EXPECT_EQ(header_of(r, "ETag"), br);
    EXPECT_EQ(header_of(r, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-cache");
    // A 304 carries no body, Content-Length or Content-Type, only validators and caching headers.
    if (c.status == 304) {
      EXPECT_EQ(body_of(r), "");
      EXPECT_EQ(header_of(r, "Content-Length"), std::nullopt);
      EXPECT_EQ(header_of(r, "Content-Type"), std::nullopt);
    } else {
      // Apart from Date, a 200 here must be byte-identical to the first full answer.
      EXPECT_TRUE(without_date(r) == without_date(full));
    }
  }
  // Repeated If-None-Match fields form one list.
  EXPECT_EQ(
      status_of(get(sock(), target, ae + "If-None-Match: \"x\"\r\nIf-None-Match: " + br + "\r\n")),
      304);
  // A 304 leaves the connection usable: the next answer follows directly.
  Client c(sock());
  // Two pipelined requests on one connection. With no Accept-Encoding, the current form is the
  // plain one, so its tag gives 304. The /health answer must then parse cleanly as the next
  // response.
  ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nIf-None-Match: " + plain +
                     "\r\n\r\nGET /health HTTP/1.1\r\n\r\n"));
  auto not_modified = c.response();
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(status_of(*not_modified), 304);
  auto next = c.response();
  ASSERT_TRUE(next);
  EXPECT_EQ(status_of(*next), 200);
}

TEST_F(Caching, HeadMatchesGetForEveryForm) {
  for (const char* ae : {"", "Accept-Encoding: gzip\r\n", "Accept-Encoding: br\r\n"}) {
    for (const char* target : {"/static/css/dashboard.css", "/static/js/chart.umd.min.js", "/"}) {
      SCOPED_TRACE(std::string(target) + " " + ae);
      const std::string full = get(sock(), target, ae);
      Client c(sock());
      ASSERT_TRUE(c.send(std::string("HEAD ") + target + " HTTP/1.1\r\n" + ae +
                         "\r\nGET /health HTTP/1.1\r\n\r\n"));
      auto head = c.response(true);
      ASSERT_TRUE(head);
      // Keeps the GET's header block up to and including the blank line, +4 for the CRLFCRLF, so
      // it compares with the HEAD answer.
      const std::string full_head = full.substr(0, full.find("\r\n\r\n") + 4);
      // The page is built per request, so its headers cannot be compared whole. Only the chosen
      // coding and the caching rule are checked.
      if (std::string_view(target) == "/") {
        // The page is made anew; its length may differ from the GET's only through the encoder.
        EXPECT_EQ(header_of(*head, "Content-Encoding"), header_of(full_head, "Content-Encoding"));
        EXPECT_EQ(header_of(*head, "Cache-Control"), "no-cache");
      } else {
        EXPECT_EQ(without_date(*head), without_date(full_head));
      }
      // If the HEAD answer had carried body bytes, this read would start inside them instead of at
      // the /health status line.
      auto next = c.response();
      ASSERT_TRUE(next);
      EXPECT_EQ(status_of(*next), 200) << "a body was sent after the HEAD answer";
    }
  }
}

TEST_F(Caching, ThePageNamesEachFileByItsCurrentVersion) {
  // The prefix /p must appear in front of every static URL in the page. The page itself has no
  // validator and must be revalidated.
  const std::string page = get(sock(), "/", "X-Forwarded-Prefix: /p\r\n");
  EXPECT_EQ(header_of(page, "Cache-Control"), "no-cache");
  EXPECT_EQ(header_of(page, "ETag"), std::nullopt);
  // Group 1 is the static path without the prefix, and group 2 the 16-hex version from the v query
  // parameter.
  static const std::regex url(R"re((?:href|src)="/p(/static/[^"?]+)\?v=([0-9a-f]{16})")re");
  int seen = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), url), end; it != end; ++it, ++seen) {
    const std::string path = (*it)[1], version = (*it)[2];
    SCOPED_TRACE(path);
    // The versioned URL may be kept for a year; its validator carries the same version.
    const std::string r = get(sock(), path + "?v=" + version, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(status_of(r), 200);
    EXPECT_EQ(header_of(r, "Cache-Control"), "public, max-age=31536000, immutable");
    // substr(1, 16) skips the opening quote and takes the hash. So the gzip form's ETag hash must
    // equal the version in the URL.
    EXPECT_EQ(header_of(r, "ETag").value_or("").substr(1, 16), version);
    // Another version, or none, must be checked on each use.
    EXPECT_EQ(header_of(get(sock(), path + "?v=0123456789abcdef"), "Cache-Control"), "no-cache");
    EXPECT_EQ(header_of(get(sock(), path + "?x=1&v=" + version), "Cache-Control"),
              "public, max-age=31536000, immutable");
    EXPECT_EQ(header_of(get(sock(), path + "?vv=" + version), "Cache-Control"), "no-cache");
  }
  // seen goes up once per loop step, so it counts every URL the regex found.
  EXPECT_EQ(seen, 25) << "icon, six stylesheets and eighteen scripts";
  // Different files have different versions.
  EXPECT_NE(header_of(get(sock(), "/static/js/dashboard.js"), "ETag"),
            header_of(get(sock(), "/static/js/marked.min.js"), "ETag"));
}

TEST_F(Caching, ThePageIsCompressedForClientsThatAskAndUnchangedForOthers) {
  const std::string plain = get(sock(), "/");
  EXPECT_EQ(header_of(plain, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(header_of(plain, "Vary"), "Accept-Encoding");
  for (const char* ae : {"gzip", "br", "gzip, deflate, br"}) {
    const std::string r = get(sock(), "/", std::string("Accept-Encoding: ") + ae + "\r\n");
    EXPECT_NE(header_of(r, "Content-Encoding"), std::nullopt) << ae;
    EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(body_of(r).size())) << ae;
    // Compression must cut the page to under a third of its plain size.
    EXPECT_LT(body_of(r).size(), body_of(plain).size() / 3) << ae;
    EXPECT_EQ(decoded_body(r), body_of(plain)) << ae;
  }
}

// Pages are kept per base path and form once made; a client that sends many prefixes, each in
// every form and more than once, must get each its own page, also past the prefixes kept.
TEST_F(Caching, EveryPrefixAndFormGetsItsOwnPageAgainAndAgain) {
  // Counts matches by restarting one character after each hit, so overlapping matches are also
  // counted.
  const auto occurrences = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Sixteen prefixes, asked for twice each. "/a&b" checks HTML escaping and "/p/q" a multi-segment
  // prefix.
  std::vector<std::string> prefixes = {"", "/ui", "/a&b", "/p/q"};
  for (int i = 0; i < 12; ++i) prefixes.push_back("/extra" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (const auto& prefix : prefixes) {
      const std::string forwarded = prefix.empty() ? "" : "X-Forwarded-Prefix: " + prefix + "/\r\n";
      const std::string plain = get(sock(), "/", forwarded);
      // An & in the prefix must appear in the page as the numeric reference &#38;.
      const std::string shown = prefix == "/a&b" ? "/a&#38;b" : prefix;
      SCOPED_TRACE(prefix + " round " + std::to_string(round));
      EXPECT_EQ(occurrences(body_of(plain), "\"" + shown + "/static/"), 25u);
      EXPECT_NE(header_of(plain, "Content-Security-Policy"), std::nullopt);
      for (const char* ae : {"gzip", "br"}) {
        const std::string r = get(sock(), "/", forwarded + "Accept-Encoding: " + ae + "\r\n");
        EXPECT_EQ(header_of(r, "Content-Encoding"), ae);
        EXPECT_EQ(header_of(r, "Content-Length"), std::to_string(body_of(r).size())) << ae;
        // Each compressed form must carry the same Content-Security-Policy as the plain page of
        // that prefix.
        EXPECT_EQ(header_of(r, "Content-Security-Policy"),
                  header_of(plain, "Content-Security-Policy"));
        EXPECT_EQ(decoded_body(r), body_of(plain)) << ae;
      }
    }
  }
}

TEST_F(Caching, EveryAnswerCarriesTheDate) {
  // Covers a normal answer, a 404, a wrong method, a bad percent escape, a HEAD, a 304 and an
  // unparseable request line. Each closes its connection.
  const std::string requests[] = {
      "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n",
      "POST /health HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "GET /static/%FF HTTP/1.1\r\nConnection: close\r\n\r\n",
      "HEAD /static/favicon.svg HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /static/favicon.svg HTTP/1.1\r\nIf-None-Match: *\r\nConnection: close\r\n\r\n",
      "GARBAGE\r\n\r\n",
  };
  for (const auto& req : requests) {
    // The Date must fall between the clock readings taken before and after the round trip. The
    // check works in whole seconds, so it also holds when the second ticks over during the
    // request.
    const std::time_t before = std::time(nullptr);
    const std::string r = round_trip(sock(), req);
    const std::time_t after = std::time(nullptr);
    const auto date = parse_http_date(header_of(r, "Date").value_or(""));
    ASSERT_TRUE(date) << req << r;
    EXPECT_TRUE(*date >= before && *date <= after) << req << header_of(r, "Date").value_or("");
    // The rfind at position 0 tests whether without_date's result starts with the marker. It must
    // not start with it, which per the message means the answer had exactly one Date.
    EXPECT_NE(without_date(r).rfind("[no valid Date]", 0), 0u) << "not exactly one Date: " << r;
  }
}

}  // namespace
}  // namespace kova::test
