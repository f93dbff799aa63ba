/*
 * Tests the relays that carry browser requests to the runner over its Unix socket: the JSON-RPC
 * POST, the event-stream GET, the session summary, and the route table. Each test starts a
 * FakeRunner whose handler reads the request and writes a scripted HTTP answer. It then calls
 * rpc_answer, sse_answer or summary_answer through the harness's run(). Both sides are compared:
 * the exact bytes the runner received, and the status, headers and body handed toward the browser.
 * Failures carry fixed texts: 502 with a "runner unreachable at" or "invalid answer from the
 * runner" prefix, and 504 when the time limit ends.
 */
#include "relays.hpp"

#include <gtest/gtest.h>

#include "decode.hpp"
#include "harness.hpp"
#include "proxy.hpp"
#include "stream.hpp"

namespace kova::proxy {
namespace {

using namespace test;

// The Content-Type the relays put on text answers they make themselves.
const std::string plain = "text/plain; charset=utf-8";
// The three bytes the repair cases expect in place of each invalid byte.
const std::string fffd = "\xEF\xBF\xBD";

// Exact, case-sensitive match on the first header with that name. nullopt when absent, so a
// comparison with a string then fails.
std::optional<std::string> header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// A runner that reads one request, keeps it, and answers with `answer`.
struct Answering {
  std::string request;
  FakeRunner runner;
  explicit Answering(std::string answer)
      : runner([this, answer = std::move(answer)](int fd) {
          request = read_request(fd);
          write_all(fd, answer);
        }) {}
};

// The exact bytes rpc_answer is expected to send. Content-Length comes from the body's size after
// any repair.
std::string rpc_request(std::string_view body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Takes the id already percent-encoded, as it must appear in the request line.
std::string sse_request(std::string_view encoded_id) {
  return "GET /sse/session/" + std::string(encoded_id) +
         " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nCache-Control: "
         "no-cache\r\nConnection: close\r\n\r\n";
}

// ---- POST /rpc ----

TEST(RpcRelay, PassesTheRunnersAnswerOn) {
  struct Case {
    const char* name;
    std::string answer;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // Expected rules: the first Content-Type wins, matched without case. A missing one, or one
  // holding a control byte, becomes application/octet-stream, and an empty one stays empty. The
  // body goes byte for byte, not dechunked and not cut to Content-Length. Statuses 42 and 1500
  // come out as 500.
  const Case cases[] = {
      {"json answer", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":1}",
       200, "application/json", "{\"result\":1}"},
      {"404 with the runner's type", "HTTP/1.1 404 Not Found\r\ncontent-TYPE: text/x-a\r\n\r\nnope",
       404, "text/x-a", "nope"},
      {"no content type", "HTTP/1.1 200 OK\r\n\r\nraw", 200, "application/octet-stream", "raw"},
      {"content type with a control byte",
       "HTTP/1.1 200 OK\r\nContent-Type: a\x01"
       "b\r\n\r\nx",
       200, "application/octet-stream", "x"},
      {"empty content type", "HTTP/1.1 200 OK\r\nContent-Type:\r\n\r\nx", 200, "", "x"},
      {"first content type wins",
       "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: c/d\r\n\r\n", 200, "a/b", ""},
      {"status 42", "HTTP/1.1 42 Odd\r\n\r\nbody42", 500, "application/octet-stream", "body42"},
      {"status 1500", "HTTP/1.1 1500 Odd\r\n\r\nbody1500", 500, "application/octet-stream",
       "body1500"},
      {"599 passes", "HTTP/1.1 599 X\r\n\r\n", 599, "application/octet-stream", ""},
      {"304 without a body passes", "HTTP/1.1 304 X\r\nContent-Type: a/b\r\n\r\n", 304, "a/b", ""},
      {"chunked answer is not decoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "application/octet-stream", "3\r\nabc\r\n0\r\n\r\n"},
      {"binary body unchanged", std::string("HTTP/1.1 200 OK\r\n\r\n\xFF\0\x80", 22), 200,
       "application/octet-stream", std::string("\xFF\0\x80", 3)},
      {"Content-Length is not consulted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", 200,
       "application/octet-stream", "abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a(c.answer);
    asio::io_context ioc;
    // Default limits and no coding argument, so none of these answers is compressed.
    const auto r = run(ioc, rpc_answer(a.runner.path(), "{\"id\":1}"));
    // Joining before reading a.request makes sure the handler has finished writing it.
    a.runner.join();
    EXPECT_EQ(a.request, rpc_request("{\"id\":1}"));
    EXPECT_EQ(r.status, c.status);
    // Only Content-Type is passed on; Transfer-Encoding, Content-Length and the runner's other
    // headers are dropped.
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(header(r.headers, "Content-Type"), c.content_type);
    EXPECT_EQ(r.payload(), c.body);
  }
}

// Statuses a client frames differently from the body that came with them: passed on, the
// runner's bytes would become the next answer on the browser's connection.
TEST(RpcRelay, AnswersThatCannotBeFramedAre502) {
  struct Case {
    std::string answer;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "status 100 is interim, not a final answer"},
      {"HTTP/1.1 101 Switching\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "status 101 is interim, not a final answer"},
      {"HTTP/1.1 199 X\r\n\r\n", "status 199 is interim, not a final answer"},
      {"HTTP/1.1 204 No Content\r\n\r\nx",
       "status 204 cannot carry a body, and the runner sent one"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\n\r\n<p>page</p>",
       "status 304 cannot carry a body, and the runner sent one"},
      {"HTTP/1.1 600 X\r\n\r\n", "status 600 is outside the HTTP statuses (100 to 599)"},
      {"HTTP/1.1 999 X\r\n\r\nbody", "status 999 is outside the HTTP statuses (100 to 599)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Answering a(c.answer);
    asio::io_context ioc;
    const auto r = run(ioc, rpc_answer(a.runner.path(), "{}"));
    // Unlike a connection failure, these keep the runner's status out of the answer and name only
    // the reason.
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(header(r.headers, "Content-Type"), plain);
    EXPECT_EQ(r.body, "invalid answer from the runner: " + c.reason);
  }
}

// ---- compression of relayed answers ----

// A JSON answer of exactly `size` bytes, as repetitive as a session list.
std::string json_of_size(std::size_t size) {
  // Appends objects until the text reaches at least size, then cuts it to exactly size. The result
  // usually stops mid-object, which does not matter for compression.
  std::string out = "{\"result\":{\"sessions\":[";
  for (int i = 1; out.size() < size; ++i) {
    out += "{\"id\":" + std::to_string(i) + ",\"status\":\"succeeded\",\"ended_at_ms\":null},";
  }
  out.resize(size);
  return out;
}

TEST(RpcRelay, CompressesAnswersWithinTheBoundsInTheCodingAsked) {
  using routes::Coding;
  struct Case {
    const char* name;
    std::size_t size;
    Coding coding;
    bool compressed;
    unsigned status = 200;
  };
  // Both bounds are inclusive: min - 1 and max + 1 stay plain, while min and max are coded. A 404
  // is coded and keeps its status, and identity is never coded.
  const Case cases[] = {
      {"below the lower bound", min_compressed_answer_bytes - 1, Coding::gzip, false},
      {"at the lower bound, gzip", min_compressed_answer_bytes, Coding::gzip, true},
      {"at the lower bound, Brotli", min_compressed_answer_bytes, Coding::brotli, true},
      {"a list of 2,000 sessions, gzip", 320 * 1024, Coding::gzip, true},
      {"a list of 2,000 sessions, Brotli", 320 * 1024, Coding::brotli, true},
      {"a refusal keeps its status", 8 * 1024, Coding::brotli, true, 404},
      {"at the upper bound", max_compressed_answer_bytes, Coding::gzip, true},
      {"above the upper bound", max_compressed_answer_bytes + 1, Coding::brotli, false},
      {"not asked for", 320 * 1024, Coding::identity, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = json_of_size(c.size);
    Answering a("HTTP/1.1 " + std::to_string(c.status) +
                " X\r\nContent-Type: application/json\r\n\r\n" + body);
    asio::io_context ioc;
    // {} keeps the default limits, so only the coding argument changes from the plain relay cases.
    const auto r = run(ioc, rpc_answer(a.runner.path(), "{}", {}, c.coding));
    a.runner.join();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r.headers, "Content-Type"), "application/json");
    if (!c.compressed) {
      // An answer left plain carries only Content-Type, with no Content-Encoding or Vary.
      EXPECT_EQ(r.headers.size(), 1u);
      EXPECT_TRUE(r.payload() == body) << "the runner's bytes, unchanged";
      continue;
    }
    // Content-Type, Content-Encoding and Vary, in any order, since header() searches by name.
    ASSERT_EQ(r.headers.size(), 3u);
    const std::string name = c.coding == Coding::gzip ? "gzip" : "br";
    EXPECT_EQ(header(r.headers, "Content-Encoding"), name);
    EXPECT_EQ(header(r.headers, "Vary"), "Accept-Encoding");
    // The repeated session objects should shrink to under a fifth; a weaker result fails the test.
    EXPECT_LT(r.payload().size(), body.size() / 5);
    // Round trip through the test decoder for the named coding, so the coded bytes must decode
    // back exactly.
    const auto decoded = kova::test::decode_body(r.payload(), name);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == body) << "decodes to exactly the runner's bytes";
  }
}

TEST(RpcRelay, DenseAnswersGoAsTheyAre) {
  // Bytes that do not compress: sending the coded form would only add to them.
  std::string noise(64 * 1024, '\0');
  // A shift-and-xor sequence fills the buffer with bytes that have no repeats for gzip to use.
  std::uint32_t x = 2463534242u;
  for (auto& ch : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  Answering a("HTTP/1.1 200 OK\r\n\r\n" + noise);
  asio::io_context ioc;
  const auto r = run(ioc, rpc_answer(a.runner.path(), "{}", {}, routes::Coding::gzip));
  // Even though gzip was asked for, the answer comes back with only Content-Type and the noise
  // unchanged.
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_TRUE(r.payload() == noise);
}

TEST(RpcRelay, ForwardsTheBodyAsRepairedUtf8) {
  // The first case checks an empty body is sent with Content-Length 0. The last checks a body of
  // exactly max_body_bytes is forwarded whole.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"{\"a\":\"\xFF\"}", "{\"a\":\"" + fffd + "\"}"},  // Content-Length counts three bytes
      {std::string(http::max_body_bytes, 'j'), std::string(http::max_body_bytes, 'j')},
  };
  for (const auto& [in, forwarded] : cases) {
    Answering a("HTTP/1.1 200 OK\r\n\r\n");
    asio::io_context ioc;
    const auto r = run(ioc, rpc_answer(a.runner.path(), in));
    a.runner.join();
    EXPECT_EQ(r.status, 200u);
    // == with the message cut to 200 characters, since a failed EXPECT_EQ would print
    // max_body_bytes of text.
    EXPECT_TRUE(a.request == rpc_request(forwarded)) << a.request.substr(0, 200);
  }
}

TEST(RpcRelay, EveryFailureIs502WithThePathAndTheReason) {
  struct Case {
    const char* name;
    std::string answer;
    std::string reason;
  };
  const Case cases[] = {
      {"closed without a byte", "", "missing protocol in status line"},
      {"broken status line", "HTTP/1.1 abc\r\n\r\n",
       "invalid status code abc: invalid digit found in string"},
      {"protocol only", "HTTP/1.1\r\n", "missing status code"},
      {"answer over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x'),
       "answer larger than 1000 bytes"},
  };
  // A 1000-byte limit on the answer's body: the head does not count, as the exact case below
  // passes with head plus 1000 bytes.
  const Limits limits{1000, rpc_time_limit};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a(c.answer);
    asio::io_context ioc;
    const auto r = run(ioc, rpc_answer(a.runner.path(), "{}", limits));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(header(r.headers, "Content-Type"), plain);
    // Every failure here shares one form: the socket path, then the reader's or parser's own text.
    EXPECT_EQ(r.body, "runner unreachable at " + a.runner.path() + ": " + c.reason);
  }

  // An answer of exactly the limit passes.
  Answering exact("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'x'));
  asio::io_context ioc;
  EXPECT_EQ(run(ioc, rpc_answer(exact.runner.path(), "{}", limits)).body.size(), 1000u);

  // No runner at all.
  const std::string missing = "/tmp/kova-proxy-test-none/kova_runner_rhai/rpc.sock";
  // Default limits; the connect error keeps the system's text.
  const auto r = run(ioc, rpc_answer(missing, "{}"));
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body,
            "runner unreachable at " + missing + ": No such file or directory (os error 2)");
}

TEST(RpcRelay, WriteFailureIs502) {
  // The runner leaves without reading a body too large for the socket's buffers.
  FakeRunner runner([](int) {});
  asio::io_context ioc;
  const auto r = run(ioc, rpc_answer(runner.path(), std::string(http::max_body_bytes, 'w')));
  EXPECT_EQ(r.status, 502u);
  const std::string prefix = "runner unreachable at " + runner.path() + ": ";
  // Which of the two errors comes depends on whether the runner's close lands before or during the
  // large write.
  EXPECT_TRUE(r.body == prefix + "Broken pipe (os error 32)" ||
              r.body == prefix + "Connection reset by peer (os error 104)")
      << r.body;
}

// The limit covers the whole answer: a runner that sends its head and part of the body still gets
// 504 once it runs out.
TEST(RpcRelay, SilentRunnerGets504AfterTheTimeLimit) {
  for (const bool sends_head : {false, true}) {
    // The runner reads the call and then says nothing (or only its head) until the proxy gives up.
    FakeRunner runner([sends_head](int fd) {
      read_request(fd);
      if (sends_head) write_all(fd, "HTTP/1.1 200 OK\r\n\r\n{\"partial\":");
      wait_eof(fd, 10s);
    });
    asio::io_context ioc;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run(ioc, rpc_answer(runner.path(), "{}", Limits{max_answer_bytes, 200ms}));
    // Well under the runner's 10 s wait, so the 200 ms limit, not the runner, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.body, "runner unreachable at " + runner.path() + ": no answer within 200 ms");
  }
}

// ---- GET /sse/session/{id} ----

struct Stream {
  asio::io_context ioc;
  http::Reply reply;

  Stream(const std::string& path, std::string_view id, const Limits& limits = {}) {
    reply = run(ioc, sse_answer(path, id, limits));
  }
  // nullptr when the relay answered with a complete Response instead.
  http::Streaming* streaming() { return std::get_if<http::Streaming>(&reply); }
  http::Response* response() { return std::get_if<http::Response>(&reply); }
};

TEST(SseRelay, StreamsTheRunnersEventsDechunked) {
  std::string request;
  bool saw_end_of_request = false;
  FakeRunner runner([&](int fd) {
    request = read_request(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Runner: 1\r\n\r\n");
    saw_end_of_request = wait_eof(fd, 5s);  // the handler has returned: our sending side is shut
    // Chunk sizes are hex: "event: stdout\n" is 14 bytes (e) and "data: {\"a\":1}\n\n" is 15 (f).
    // The final 0 chunk ends the stream.
    write_all(fd, "e\r\nevent: stdout\n\r\nf\r\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n");
  });
  Stream s(runner.path(), "7");
  auto* st = s.streaming();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->status, 200u);
  // The runner's own headers, including X-Runner and Transfer-Encoding, are replaced by these
  // three, in this order.
  ASSERT_EQ(st->headers.size(), 3u);
  EXPECT_EQ(st->headers[0].name, "Content-Type");
  EXPECT_EQ(st->headers[0].value, "text/event-stream");
  EXPECT_EQ(st->headers[1].name, "Cache-Control");
  EXPECT_EQ(st->headers[1].value, "no-cache");
  EXPECT_EQ(st->headers[2].name, "Connection");
  EXPECT_EQ(st->headers[2].value, "keep-alive");
  const auto got = drain(s.ioc, *st->body);
  runner.join();
  EXPECT_EQ(request, sse_request("7"));
  // The runner saw end of stream before sending any event, so sse_answer shut its sending side
  // before returning the stream.
  EXPECT_TRUE(saw_end_of_request);
  EXPECT_EQ(got.bytes, "event: stdout\ndata: {\"a\":1}\n\n");
  EXPECT_FALSE(got.aborted);
}

TEST(SseRelay, PercentEncodesTheIdAsOneSegment) {
  std::string request;
  FakeRunner runner([&](int fd) {
    request = read_request(fd);
    write_all(fd, "HTTP/1.1 404 Not Found\r\n\r\n");
  });
  // Expected: '/' becomes %2F, space %20, newline %0A, and the two UTF-8 bytes %C3%A9; '~' stays.
  Stream s(runner.path(), "a/b c\n\xC3\xA9~");
  runner.join();
  EXPECT_EQ(request, sse_request("a%2Fb%20c%0A%C3%A9~"));
}

TEST(SseRelay, CodingDecidesBetweenDechunkedAndRaw) {
  struct Case {
    const char* name;
    std::string head;
    bool dechunked;
  };
  // "chunked" is matched without case in any one Transfer-Encoding header. A comma list ending in
  // chunked is not recognised, so that body passes raw with its size lines.
  const Case cases[] = {
      {"capitals", "Transfer-Encoding: CHUNKED", true},
      {"capital first letter", "transfer-encoding: Chunked", true},
      {"any of several headers", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", true},
      {"a list ending in chunked", "Transfer-Encoding: gzip, chunked", false},
      {"no coding", "X: y", false},
  };
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a("HTTP/1.1 200 OK\r\n" + c.head + "\r\n\r\n" + body);
    Stream s(a.runner.path(), "1");
    ASSERT_NE(s.streaming(), nullptr);
    const auto got = drain(s.ioc, *s.streaming()->body);
    EXPECT_EQ(got.bytes, c.dechunked ? "hello" : body);
    EXPECT_FALSE(got.aborted);
  }
}

TEST(SseRelay, AnyTwoHundredStatusStreamsRawUntilTheRunnerCloses) {
  // The body came in with the head and is the first data; the rest follows in 4 KiB pieces.
  FakeRunner runner([](int fd) {
    read_request(fd);
    // A 204 with Content-Length 0 still streams, as status 200, until the runner closes. The bytes
    // after the head arrive with it.
    write_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\ndata: early\n\n");
    // The pause makes the later 10000 bytes likely to come in later reads than the head.
    std::this_thread::sleep_for(50ms);
    write_all(fd, std::string(10000, 'd'));
  });
  Stream s(runner.path(), "1");
  ASSERT_NE(s.streaming(), nullptr);
  EXPECT_EQ(s.streaming()->status, 200u);
  const auto got = drain(s.ioc, *s.streaming()->body);
  EXPECT_EQ(got.bytes, "data: early\n\n" + std::string(10000, 'd'));
  ASSERT_FALSE(got.pieces.empty());
  // The bytes read together with the head form the first piece by themselves.
  EXPECT_EQ(got.pieces[0], "data: early\n\n");
  for (const auto& p : got.pieces) EXPECT_LE(p.size(), raw_piece_bytes);
  EXPECT_FALSE(got.aborted);
}

TEST(SseRelay, BreakInsideAChunkAbortsAfterTheDataBeforeIt) {
  // The second chunk claims 0x10 = 16 bytes but only 5 arrive before the runner closes. The
  // browser gets "abc" and then an abort.
  Answering a("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\nshort");
  Stream s(a.runner.path(), "1");
  ASSERT_NE(s.streaming(), nullptr);
  const auto got = drain(s.ioc, *s.streaming()->body);
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_TRUE(got.aborted);
}

TEST(SseRelay, RefusalsAreCompleteTextAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    unsigned status;
    std::string body;
  };
  // Any non-2xx status is a refusal: it becomes a plain-text answer with the body repaired, not
  // dechunked, and cut at the size limit rather than failing. Statuses 42 and 1500 become 502
  // here.
  const Case cases[] = {
      {"404 with a short text",
       "HTTP/1.1 404 Not Found\r\nContent-Type: x/y\r\n\r\nno such session", 404,
       "no such session"},
      {"status 1500", "HTTP/1.1 1500 X\r\n\r\nodd", 502, "odd"},
      {"status 42", "HTTP/1.1 42 X\r\n\r\nodd", 502, "odd"},
      {"304 without a body is a refusal", "HTTP/1.1 304 X\r\n\r\n", 304, ""},
      {"599 is a refusal", "HTTP/1.1 599 X\r\n\r\nr", 599, "r"},
      {"300 is a refusal", "HTTP/1.1 300 X\r\n\r\nr", 300, "r"},
      {"chunked refusal keeps its size lines",
       "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfail\r\n0\r\n\r\n", 500,
       "4\r\nfail\r\n0\r\n\r\n"},
      {"invalid UTF-8 repaired", "HTTP/1.1 400 X\r\n\r\nbad \xFF byte", 400,
       "bad " + fffd + " byte"},
      {"refusal over the size limit is cut", "HTTP/1.1 503 X\r\n\r\n" + std::string(1500, 'z'), 503,
       std::string(1000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a(c.answer);
    // A 1000-byte limit, so the 1500-byte refusal is cut to 1000.
    Stream s(a.runner.path(), "1", Limits{1000, rpc_time_limit});
    auto* r = s.response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(header(r->headers, "Content-Type"), plain);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(SseRelay, RefusalsThatCannotBeFramedAre502) {
  struct Case {
    std::string answer;
    std::string reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n", "status 100 is interim, not a final answer"},
      {"HTTP/1.1 199 X\r\n\r\nx", "status 199 is interim, not a final answer"},
      {"HTTP/1.1 304 Not Modified\r\n\r\n<p>page</p>",
       "status 304 cannot carry a body, and the runner sent one"},
      {"HTTP/1.1 600 X\r\n\r\n", "status 600 is outside the HTTP statuses (100 to 599)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Answering a(c.answer);
    Stream s(a.runner.path(), "1");
    auto* r = s.response();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 502u);
    EXPECT_EQ(header(r->headers, "Content-Type"), plain);
    EXPECT_EQ(r->body, "invalid answer from the runner: " + c.reason);
  }
  // An interim status is refused without waiting for a body: this runner never closes by
  // itself (run() gives up on a task after 10 s, well before the minute of the limit).
  FakeRunner silent([](int fd) {
    read_request(fd);
    write_all(fd, "HTTP/1.1 101 Switching\r\n\r\n");
    wait_eof(fd, 30s);
  });
  Stream s(silent.path(), "1", Limits{max_answer_bytes, 60s});
  ASSERT_NE(s.response(), nullptr);
  // Reaching this at all shows the relay answered on the head, not on the connection closing.
  EXPECT_EQ(s.response()->status, 502u);
}

// A refusal whose body never ends keeps its status and the part received when the 200 ms limit
// runs out, instead of becoming 504.
TEST(SseRelay, RefusalThatNeverEndsIsCutAtTheTimeLimit) {
  FakeRunner runner([](int fd) {
    read_request(fd);
    write_all(fd, "HTTP/1.1 404 X\r\n\r\npartial");
    wait_eof(fd, 10s);
  });
  Stream s(runner.path(), "1", Limits{max_answer_bytes, 200ms});
  ASSERT_NE(s.response(), nullptr);
  EXPECT_EQ(s.response()->status, 404u);
  EXPECT_EQ(s.response()->body, "partial");
}

TEST(SseRelay, FailuresCarryTheirPrefixes) {
  const std::string missing = "/tmp/kova-proxy-test-none/kova_runner_rhai/rpc.sock";
  Stream none(missing, "1");
  ASSERT_NE(none.response(), nullptr);
  EXPECT_EQ(none.response()->status, 502u);
  // A connect failure uses the "runner unreachable at" prefix; the head errors below use "upstream
  // protocol error:" instead.
  EXPECT_EQ(none.response()->body,
            "runner unreachable at " + missing + ": No such file or directory (os error 2)");
  // After the failed connect the relay must leave no timer or pump running on its io_context.
  EXPECT_TRUE(runs_dry(none.ioc, 1s)) << "no task may remain";

  const std::pair<std::string, std::string> heads[] = {
      {"", "upstream protocol error: missing protocol in status line"},
      {"HTTP/1.1 99999 X\r\n\r\n",
       "upstream protocol error: invalid status code 99999: number too large to fit in target "
       "type"},
      {"HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n",
       "upstream protocol error: stream did not contain valid UTF-8"},
  };
  for (const auto& [answer, text] : heads) {
    Answering a(answer);
    Stream s(a.runner.path(), "1");
    ASSERT_NE(s.response(), nullptr);
    EXPECT_EQ(s.response()->status, 502u);
    EXPECT_EQ(header(s.response()->headers, "Content-Type"), plain);
    EXPECT_EQ(s.response()->body, text);
  }
}

// A HEAD request, or a browser that goes away: the body is released without being read (or
// after some of it). The pump must end at once and the runner's connection close.
TEST(SseRelay, ReleasedBodyEndsThePumpAndTheRunnerConnection) {
  // 0 releases the body unread, as for HEAD; 1 reads the first batch and then releases it.
  for (const int read_first : {0, 1}) {
    SCOPED_TRACE(read_first ? "browser left" : "HEAD");
    std::string request;
    // Atomic because the runner thread polls it while the test thread sets it.
    std::atomic<bool> proxy_done{false};
    int write_errno = 0;
    FakeRunner runner([&](int fd) {
      request = read_request(fd);
      write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
      // Silence until the proxy side has settled; then the next event finds no reader.
      while (!proxy_done) std::this_thread::sleep_for(5ms);
      // MSG_NOSIGNAL makes a write to a closed connection return EPIPE instead of raising SIGPIPE.
      if (::send(fd, "1\r\nx\r\n", 6, MSG_NOSIGNAL) < 0) write_errno = errno;
    });
    Stream s(runner.path(), "1");
    ASSERT_NE(s.streaming(), nullptr);
    if (read_first) {
      std::vector<std::string> batch;
      // next() reports no error and yields the first chunk's data, "hello".
      EXPECT_FALSE(run(s.ioc, s.streaming()->body->next(batch)));
      EXPECT_EQ(batch, std::vector<std::string>{"hello"});
    }
    s.streaming()->body.reset();
    // Releasing the body must stop the pump, so the context runs dry within 2 s.
    EXPECT_TRUE(runs_dry(s.ioc, 2s)) << "the pump did not end";
    proxy_done = true;
    runner.join();
    EXPECT_EQ(request, sse_request("1"));
    // EPIPE shows the proxy closed its connection to the runner. write_errno is read only after
    // join.
    EXPECT_EQ(write_errno, EPIPE);
  }
}

// ---- GET /session-summary/{id} ----

std::string summary_call(std::string_view id) {
  // The id is placed as a bare JSON number, so it must already be checked to be digits only.
  return rpc_request(
      R"({"jsonrpc":"2.0","id":1,"method":"session_result","params":{"session_id":)" +
      std::string(id) + "}}");
}

TEST(SummaryRelay, AsksForTheResultAndAnswersItInBrief) {
  const std::string result =
      R"({"jsonrpc":"2.0","id":1,"result":{"result":{"success":false,"exit_code":124,"error":"timed out","stdout":"a\nb\n","stderr":"c"}}})";
  // Expected summary of that result: stdout "a\nb\n" counts 2 lines and stderr "c" counts 1
  // without a final newline, giving lines = 3. The short error is not cut.
  const std::string brief =
      R"({"result":{"success":false,"exit_code":124,"error":"timed out","error_cut":false,"stdout_lines":2,"stderr_lines":1,"lines":3}})";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Pieces of 7 bytes, the last shorter. to_string writes decimal, which matches hex only because
  // each size is 7 or less.
  for (std::size_t at = 0; at < result.size(); at += 7) {
    const std::string piece = result.substr(at, 7);
    chunked += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string id;
    std::string answer;
    std::string body;
  };
  // 4294967295 is the largest accepted id. A missing result becomes {"result":null}, and the
  // runner's error object is passed through as it came.
  const Case cases[] = {
      {"answer to the close", "7",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + result, brief},
      {"chunked answer", "4294967295", chunked, brief},
      {"no result yet", "12", "HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"result\":null}}",
       R"({"result":null})"},
      {"the runner's error", "9",
       R"(HTTP/1.1 200 OK)"
       "\r\n\r\n"
       R"({"error":{"code":-32000,"message":"Server error: unknown session_id"}})",
       R"({"error":{"code":-32000,"message":"Server error: unknown session_id"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a(c.answer);
    asio::io_context ioc;
    const auto r = run(ioc, summary_answer(a.runner.path(), c.id));
    a.runner.join();
    EXPECT_EQ(a.request, summary_call(c.id));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r.headers, "Content-Type"), "application/json");
    // Summaries are marked no-store, unlike the RPC relay's answers.
    EXPECT_EQ(header(r.headers, "Cache-Control"), "no-store");
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(SummaryRelay, AnythingButASessionIdIs400WithoutAskingTheRunner) {
  // The socket path does not exist, so reaching the runner would give 502; 400 shows the id was
  // refused first. Rejected forms include zero, values above 4294967295, signs, letters, percent
  // forms and decimals.
  for (const std::string id :
       {"", "0", "4294967296", "99999999999", "-1", "+1", "1a", "%31", "1.0"}) {
    SCOPED_TRACE(id);
    asio::io_context ioc;
    const auto r = run(ioc, summary_answer("/nonexistent/rpc.sock", id));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "invalid session id: a number from 1 to 4294967295 is due");
  }
}

TEST(SummaryRelay, AnswersItCannotReadAre502WithTheReason) {
  struct Case {
    std::string answer;
    std::string reason;
  };
  // Only a 200 answer with no transfer coding or chunked, and a body that reads as JSON, gives a
  // summary. The text after the prefix comes from the JSON reader and is checked only to be
  // present.
  const Case cases[] = {
      {"HTTP/1.1 500 Oops\r\n\r\n{}", "invalid answer from the runner: status 500"},
      {"HTTP/1.1 304 X\r\n\r\n", "invalid answer from the runner: status 304"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx",
       "invalid answer from the runner: transfer coding gzip"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"result\":", "invalid answer from the runner: "},
      {"HTTP/1.1 200 OK\r\n\r\n<html>", "invalid answer from the runner: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Answering a(c.answer);
    asio::io_context ioc;
    const auto r = run(ioc, summary_answer(a.runner.path(), "1"));
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(header(r.headers, "Content-Type"), plain);
    EXPECT_EQ(r.body.substr(0, c.reason.size()), c.reason);
    EXPECT_GT(r.body.size(), std::string("invalid answer from the runner: ").size());
  }

  const std::string missing = "/nonexistent/dir/rpc.sock";
  asio::io_context ioc;
  // A missing socket gives the same connection-failure text as the other relays.
  const auto r = run(ioc, summary_answer(missing, "1"));
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body,
            "runner unreachable at " + missing + ": No such file or directory (os error 2)");
}

TEST(SummaryRelay, SilentRunnerGets504AfterTheTimeLimit) {
  FakeRunner runner([](int fd) {
    read_request(fd);
    write_all(fd, "HTTP/1.1 200 OK\r\n\r\n{\"result\":{\"stdout\":\"");
    wait_eof(fd, 10s);
  });
  asio::io_context ioc;
  // A partial body followed by silence gives 504 once the 200 ms limit runs out.
  const auto r = run(ioc, summary_answer(runner.path(), "1", Limits{max_answer_bytes, 200ms}));
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, "runner unreachable at " + runner.path() + ": no answer within 200 ms");
}

// ---- the route table ----

TEST(ProxyRouter, RoutesAndHandlersUseTheRunnerSocket) {
  const auto r = router();
  const auto rpc = r.match(bhttp::verb::post, "/rpc");
  EXPECT_EQ(rpc.kind, http::Router::Match::Kind::found);
  EXPECT_TRUE(rpc.collect_body);
  EXPECT_EQ(r.match(bhttp::verb::get, "/rpc").kind, http::Router::Match::Kind::method_not_allowed);
  const auto sse = r.match(bhttp::verb::get, "/sse/session/12");
  EXPECT_EQ(sse.kind, http::Router::Match::Kind::found);
  EXPECT_EQ(sse.param, "12");
  // HEAD reaches the same stream route, which is how a HEAD request gets a body it never reads.
  EXPECT_EQ(r.match(bhttp::verb::head, "/sse/session/12").kind, http::Router::Match::Kind::found);
  // The id is a single path segment: a slash in it matches nothing.
  EXPECT_EQ(r.match(bhttp::verb::get, "/sse/session/a/b").kind,
            http::Router::Match::Kind::not_found);
  const auto summary = r.match(bhttp::verb::get, "/session-summary/12");
  EXPECT_EQ(summary.kind, http::Router::Match::Kind::found);
  EXPECT_EQ(summary.param, "12");
  EXPECT_EQ(summary.access, http::Access::same_origin);
  EXPECT_EQ(r.match(bhttp::verb::post, "/session-summary/12").kind,
            http::Router::Match::Kind::method_not_allowed);

  // The handler finds the runner through KOVA_SOCKET_DIR.
  std::string request;
  const kova::test::TempDir tmp;
  const std::string dir = tmp.path().string();
  {
    // The socket is created under dir at the subpath the handler is expected to build from
    // KOVA_SOCKET_DIR.
    FakeRunner runner(
        [&](int fd) {
          request = read_request(fd);
          write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}");
        },
        1, dir + "/kova_runner_rhai/rpc.sock");
    ::setenv("KOVA_SOCKET_DIR", dir.c_str(), 1);
    bhttp::fields fields;
    http::Request req{bhttp::verb::post, fields, "{\"x\":1}", "", 11};
    asio::io_context ioc;
    // The route's own handler is called directly with the collected body, not through rpc_answer.
    auto reply = run(ioc, (*rpc.handler)(req));
    ::unsetenv("KOVA_SOCKET_DIR");
    // Join before checking request so the runner has finished writing it.
    runner.join();
    ASSERT_TRUE(std::holds_alternative<http::Response>(reply));
    EXPECT_EQ(std::get<http::Response>(reply).body, "{}");
    EXPECT_EQ(request, rpc_request("{\"x\":1}"));
  }
}

}  // namespace
}  // namespace kova::proxy
