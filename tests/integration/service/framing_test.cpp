// Request framing that front proxies could read differently (request smuggling) and the body
// limit of POST /rpc. Every refusal must close the connection, so that bytes following the
// refused head are never taken as a request of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "service.hpp"

namespace kova::test {
namespace {

// A request that must never be answered when it follows a refused one on the same connection.
const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string too_large_body = "Failed to buffer the request body: length limit exceeded";
constexpr std::size_t limit = 2 * 1024 * 1024;

class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = std::make_unique<RunningService>(); }
  static void TearDownTestSuite() { svc_.reset(); }
  static const fs::path& sock() { return svc_->socket; }
  static std::unique_ptr<RunningService> svc_;
};
std::unique_ptr<RunningService> Framing::svc_;

// Exactly one response, then the close: nothing after it was read as a request.
void expect_single_answer(const std::string& all, int status, const std::string& what) {
  EXPECT_EQ(status_of(all), status) << what << "\n" << all.substr(0, 200);
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << what << ": a second response followed";
  EXPECT_EQ(header_of(all, "Connection"), "close") << what;
}

std::string chunked(std::size_t total, std::size_t piece = 64 * 1024) {
  std::string out;
  char size_line[32];
  while (total > 0) {
    std::size_t n = std::min(total, piece);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line;
    out.append(n, 'x');
    out += "\r\n";
    total -= n;
  }
  return out + "0\r\n\r\n";
}

TEST_F(Framing, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const struct {
    const char* name;
    std::string head;  // request line and fields, without the blank line
    std::string body;
  } cases[] = {
      {"length and chunked",
       "POST /rpc HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", "0\r\n\r\n"},
      {"chunked and length",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", "0\r\n\r\n"},
      {"length and chunked on GET",
       "GET /health HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked", "0\r\n\r\n"},
      {"chunked not last", "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked, identity",
       "0\r\n\r\n"},
      {"gzip only", "POST /rpc HTTP/1.1\r\nTransfer-Encoding: gzip", "0\r\n\r\n"},
      {"identity", "GET /health HTTP/1.1\r\nTransfer-Encoding: identity", ""},
      {"two encoding fields",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n"},
      {"misspelt chunked", "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunkedx", "0\r\n\r\n"},
      {"chunked in HTTP/1.0",
       "POST /rpc HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", "0\r\n\r\n"},
      {"chunked in HTTP/1.0 GET",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", "0\r\n\r\n"},
      {"same length twice", "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2", "{}"},
      {"different lengths", "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 0", "{}"},
      {"length list", "POST /rpc HTTP/1.1\r\nContent-Length: 2, 2", "{}"},
      {"signed length", "POST /rpc HTTP/1.1\r\nContent-Length: +2", "{}"},
      {"negative length", "GET /health HTTP/1.1\r\nContent-Length: -1", ""},
      {"hex length", "POST /rpc HTTP/1.1\r\nContent-Length: 0x2", "{}"},
      {"empty length", "GET /health HTTP/1.1\r\nContent-Length: ", ""},
      {"length with letters", "GET /health HTTP/1.1\r\nContent-Length: 0a", ""},
      {"huge length", "GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999999", ""},
      {"CR in value", "GET /health HTTP/1.1\r\nX-A: a\rb", ""},
      {"LF in value", "GET /health HTTP/1.1\r\nX-A: a\nb", ""},
      {"NUL in value", std::string("GET /health HTTP/1.1\r\nX-A: a\0b", 30), ""},
      {"NUL in prefix", std::string("GET / HTTP/1.1\r\nX-Forwarded-Prefix: /a\0b", 40), ""},
      {"space before colon", "GET /health HTTP/1.1\r\nContent-Length : 0", ""},
  };
  for (const auto& c : cases) {
    Client client(sock());
    ASSERT_TRUE(client.send(c.head + "\r\n\r\n" + c.body + smuggled)) << c.name;
    std::string all = client.until_close();
    expect_single_answer(all, 400, c.name);
    EXPECT_EQ(body_of(all), "") << c.name;
  }
  EXPECT_EQ(status_of(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

TEST_F(Framing, WellFormedFramingIsServedAndKeepsTheConnection) {
  // The counterparts of the refused cases: each is answered and the request behind it too.
  const std::string cases[] = {
      "GET /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "GET /health HTTP/1.1\r\nX-A: a\tb\r\n\r\n",
      "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
  };
  for (const auto& raw : cases) {
    Client client(sock());
    ASSERT_TRUE(client.send(raw + smuggled));
    auto first = client.response();
    auto second = client.response();
    ASSERT_TRUE(first && second) << raw;
    EXPECT_NE(status_of(*first), 400) << raw;
    EXPECT_EQ(status_of(*second), 200) << raw;
  }
}

TEST_F(Framing, BodyLimitOfRpc) {
  const std::string body(limit, 'x');
  const struct {
    const char* name;
    std::string request;
    bool refused;
  } cases[] = {
      {"length at the limit",
       "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n" + body, false},
      {"chunked at the limit",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(limit), false},
      {"length one over",
       "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n" + body +
           "x",
       true},
      {"length announced only",
       "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", true},
      {"chunked one over",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(limit + 1), true},
      {"chunked in one huge chunk",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(limit + 1, limit + 1),
       true},
  };
  for (const auto& c : cases) {
    Client client(sock(), 20s);
    client.send(c.request + smuggled);  // the service may stop reading once it has refused
    if (c.refused) {
      std::string all = client.until_close();
      expect_single_answer(all, 413, c.name);
      EXPECT_EQ(header_of(all, "Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(body_of(all), too_large_body) << c.name;
    } else {
      // The body got through to the relay; with no runner listening it answers 502.
      auto r = client.response();
      ASSERT_TRUE(r) << c.name;
      EXPECT_NE(status_of(*r), 413) << c.name;
      EXPECT_NE(status_of(*r), 400) << c.name;
      EXPECT_EQ(status_of(*r), 502) << c.name << "\n" << body_of(*r);
    }
  }
  EXPECT_EQ(status_of(round_trip(sock(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

TEST_F(Framing, RequestsSplitAtAnyByteAreReadTheSame) {
  // A chunked POST followed by a pipelined GET, cut in two at every position.
  const std::string raw =
      "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1;ext=1\r\n "
      "\r\n0\r\n\r\n" +
      smuggled;
  Client whole(sock());
  ASSERT_TRUE(whole.send(raw));
  auto first = whole.response();
  auto second = whole.response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(status_of(*first), 502);
  EXPECT_EQ(status_of(*second), 200);
  for (std::size_t cut = 1; cut < raw.size(); ++cut) {
    Client c(sock());
    ASSERT_TRUE(c.send(std::string_view(raw).substr(0, cut)));
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.send(std::string_view(raw).substr(cut)));
    // Answers differ only in their Date, which may have moved on by a second.
    EXPECT_EQ(without_date(c.response()), without_date(first)) << "cut at " << cut;
    EXPECT_EQ(without_date(c.response()), without_date(second)) << "cut at " << cut;
  }
}

TEST_F(Framing, TruncatedBodyIsABadRequest) {
  Client client(sock());
  ASSERT_TRUE(client.send("POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  client.shutdown_write();
  std::string all = client.until_close();
  EXPECT_EQ(status_of(all), 400);
  EXPECT_TRUE(body_of(all).starts_with("Failed to buffer the request body: ")) << body_of(all);
  EXPECT_EQ(header_of(all, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Framing, UnwantedBodyIsNotReadAsTheNextRequest) {
  // A body on a route that takes none: answered, then the connection ends rather than the body
  // being parsed as a request.
  Client client(sock());
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nContent-Length: " +
                          std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  std::string all = client.until_close();
  EXPECT_EQ(status_of(all), 200);
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
}

}  // namespace
}  // namespace kova::test
