// Answers made at start-up: the same bytes as the answers built per request, and no memory
// allocated per request on their paths. The whole serving loop runs over a real socket pair;
// this executable counts every allocation through a replaced operator new.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "assets.hpp"
#include "http.hpp"
#include "routes.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kova::http {
namespace {

// One connection served by `router` on its own thread; the test is the client, reading with
// fixed buffers so that it allocates nothing itself while requests are counted.
class Connection {
 public:
  explicit Connection(const Router& router) : client_(io_), server_(io_) {
    asio::local::connect_pair(client_, server_);
    asio::co_spawn(io_, serve_connection(std::move(server_), router), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Connection() {
    error_code ignored;
    client_.shutdown(unix_socket::shutdown_both, ignored);
    thread_.join();
  }

  // Sends `request` and gives the whole answer (head and, unless `head_only`, body).
  std::string_view exchange(std::string_view request, bool head_only = false) {
    asio::write(client_, asio::buffer(request.data(), request.size()));
    std::size_t have = 0, need = 0;
    for (;;) {
      have += client_.read_some(asio::buffer(buf_.data() + have, buf_.size() - have));
      const std::string_view got(buf_.data(), have);
      const auto end = got.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      need = end + 4;
      const auto at = got.find("Content-Length: ");
      if (!head_only && at != std::string_view::npos && at < end) {
        need += std::strtoul(buf_.data() + at + 16, nullptr, 10);
      }
      if (have >= need) break;
    }
    EXPECT_EQ(have, need) << request;
    return {buf_.data(), have};
  }

 private:
  asio::io_context io_;
  unix_socket client_, server_;
  std::thread thread_;
  std::array<char, 1 << 20> buf_;
};

// The answer without its Date field, whose value changes every second.
std::string without_date(std::string_view answer) {
  std::string s(answer);
  const auto at = s.find("\r\nDate: ");
  if (at != std::string::npos) s.erase(at, s.find("\r\n", at + 2) - at);
  return s;
}

// The route group as it was before answers were prepared: every answer built per request.
Router built_per_request() {
  const auto immediate = [](auto f) -> Handler {
    return [f](Request& req) -> awaitable<Reply> { co_return f(req); };
  };
  Router r;
  r.route(bhttp::verb::get, "/health", immediate([](Request&) { return routes::health(); }), false,
          Access::open)
      .route(bhttp::verb::get, "/.well-known/kovaservice.json",
             immediate([](Request&) { return routes::kovaservice_discovery(); }), false,
             Access::open)
      .route(bhttp::verb::get, "/static/{*path}", immediate([](Request& req) {
               return routes::static_files(req.param, req.headers, req.query);
             }),
             false, Access::local);
  return r;
}

TEST(PreparedAnswers, SameBytesAsAnswersBuiltPerRequest) {
  const Router prepared = routes::router(), built = built_per_request();
  Connection a(prepared), b(built);
  std::vector<std::string> targets = {"/health", "/health?x", "/.well-known/kovaservice.json",
                                      "/static/no/such.css", "/static/css%5Cdashboard.css"};
  for (const auto& e : assets::entries()) {
    const std::string t = "/static/" + std::string(e.name);
    targets.insert(targets.end(), {t, t + "?v=" + std::string(e.version), t + "?v=0",
                                   t + "?x=1&v=" + std::string(e.version)});
  }
  const char* encodings[] = {
      nullptr, "gzip", "br", "gzip, deflate, br", "br;q=0, gzip", "identity;q=1, gzip;q=0.5", "*"};
  for (const auto& target : targets) {
    for (const char* encoding : encodings) {
      std::string fields = "Host: localhost\r\n";
      if (encoding) fields += "Accept-Encoding: " + std::string(encoding) + "\r\n";
      const std::string get = "GET " + target + " HTTP/1.1\r\n" + fields;
      const std::string first = without_date(b.exchange(get + "\r\n"));
      ASSERT_EQ(without_date(a.exchange(get + "\r\n")), first) << get;
      // The validator the client got back: current (304), on its own and among others.
      const auto at = first.find("\r\nETag: ");
      if (at == std::string::npos) continue;
      const std::string etag = first.substr(at + 8, first.find("\r\n", at + 2) - at - 8);
      for (const std::string& match :
           {etag, "\"x\", W/" + etag, std::string("*"), std::string("\"other\"")}) {
        const std::string cached = get + "If-None-Match: " + match + "\r\n\r\n";
        ASSERT_EQ(without_date(a.exchange(cached)), without_date(b.exchange(cached))) << cached;
      }
      const std::string head = "HEAD " + target + " HTTP/1.1\r\n" + fields + "\r\n";
      ASSERT_EQ(without_date(a.exchange(head, true)), without_date(b.exchange(head, true))) << head;
    }
  }
  // The close is announced on the prepared answers as on the others (the last request).
  const std::string closing = "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(without_date(a.exchange(closing)), without_date(b.exchange(closing)));
}

// Allocations made while serving `count` copies of `request` after a few to warm up (the
// per-thread caches of the scheduler and of the Date value fill on first use).
long allocations_for(Connection& c, std::string_view request, int count) {
  const bool head_only = request.starts_with("HEAD ");
  for (int i = 0; i < 3; ++i) c.exchange(request, head_only);
  const long before = allocations.load();
  for (int i = 0; i < count; ++i) c.exchange(request, head_only);
  return allocations.load() - before;
}

TEST(PreparedAnswers, NoAllocationPerRequestBeyondTheParsersFields) {
  const Router router = routes::router();
  Connection c(router);
  const assets::Entry* css = assets::find_entry("css/bootstrap.min.css");
  ASSERT_NE(css, nullptr);
  const std::string versioned = "/static/css/bootstrap.min.css?v=" + std::string(css->version);
  // Beast's parser stores each header field in a block of its own, a captured path longer than a
  // string's inline room is decoded into a block of its own, and the loop takes one block per
  // request besides; building and sending the answer must add none.
  const struct {
    std::string request;
    int blocks;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 2},
      {"HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 2},
      {"GET /.well-known/kovaservice.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 2},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n", 4},
      {"GET /static/favicon.svg HTTP/1.1\r\nHost: localhost\r\n\r\n", 2},
      {"GET " + versioned +
           " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n",
       4},
      {"GET /static/css/bootstrap.min.css HTTP/1.1\r\nHost: localhost\r\n\r\n", 3},
  };
  constexpr int count = 50;
  for (const auto& k : cases) {
    EXPECT_EQ(allocations_for(c, k.request, count), long{count} * k.blocks) << k.request;
  }
}

}  // namespace
}  // namespace kova::http
