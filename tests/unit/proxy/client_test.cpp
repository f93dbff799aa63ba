/*
 * Tests the runner client's parts against exact bytes. Each test opens a connected socket pair, or
 * a FakeRunner, on a fresh io_context. It writes the runner's side through the raw peer fd and
 * drives the client coroutines with the harness's run(). The head-parser table goes through
 * parse_split at many split points, so a case passes only if the result does not depend on how the
 * bytes are cut into reads. Failure cases compare the exact error text, including system messages
 * with their os error numbers.
 */
#include "client.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "harness.hpp"

namespace kova::proxy {
namespace {

using namespace test;

// The head and whatever follows it, as read through one reader.
struct HeadOutcome {
  // Set only when the head parsed; otherwise error holds the parser's text and rest stays empty.
  std::optional<ResponseHead> head;
  std::string error;
  std::string rest;
};

// Reads the head, then drains everything after it through the same reader. This shows whether the
// parser left the body bytes in the buffer. The outcome of read_to_end is not checked; only the
// bytes it put in rest are compared.
awaitable<HeadOutcome> read_head_and_rest(BufferedReader& reader) {
  HeadOutcome out;
  auto head = co_await read_status_and_headers(reader);
  if (!head) {
    out.error = head.error().text;
    co_return out;
  }
  out.head = std::move(*head);
  (void)co_await reader.read_to_end(out.rest, max_answer_bytes);
  co_return out;
}

// Feeds `input` in two writes split at `split`, letting the reader consume the first part
// before the second arrives; the runner closes after the input.
HeadOutcome parse_split(const std::string& input, std::size_t split) {
  // A fresh io_context and socket pair for each call, so no buffered bytes or pending work carry
  // over from one split to the next.
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  BufferedReader reader(std::move(pair->client.recv));
  std::optional<HeadOutcome> out;
  // Rethrowing in the completion handler turns a coroutine exception into a test failure. out is
  // assigned only here.
  asio::co_spawn(ioc, read_head_and_rest(reader), [&](std::exception_ptr e, HeadOutcome o) {
    if (e) std::rethrow_exception(e);
    out = std::move(o);
  });
  // With split 0 the first write is empty, so the whole input arrives in the second write.
  write_all(pair->peer, std::string_view(input).substr(0, split));
  // poll() runs only handlers that are ready and does not block. The reader therefore consumes the
  // first part before the second is written, which is what makes the split point matter.
  ioc.poll();
  write_all(pair->peer, std::string_view(input).substr(split));
  // Closing the peer gives end of stream. The "head ends at end of stream" and "closed before any
  // byte" cases depend on it, and read_to_end needs it to finish.
  pair->close_peer();
  // run() returns once no work is left, which here means the spawned task has completed and set
  // out.
  ioc.run();
  return std::move(*out);
}

// One parser case: when error is empty, status, headers and rest are compared; otherwise only the
// error text is.
struct HeadCase {
  const char* name;
  std::string input;
  std::string error;  // empty: the head parses
  std::uint16_t status = 0;
  HeaderList headers = {};
  std::string rest = {};
};

// "X: " is 3 bytes and "\r\n" is 2, so 3 + (max_line_bytes - 5) + 2 comes to exactly
// max_line_bytes; the over-limit case appends one more 'v'.
const std::string long_value(max_line_bytes - 5, 'v');  // "X: " + value + "\r\n" = the limit

// A 200 head with n lines "H: 0" to "H: n-1" and a closing blank line; n = max_head_lines is
// allowed, one more is refused.
std::string many_headers(std::size_t n) {
  std::string s = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < n; ++i) s += "H: " + std::to_string(i) + "\r\n";
  return s + "\r\n";
}

// The list the parser is expected to build from many_headers(n), in the same order.
HeaderList numbered(std::size_t n) {
  HeaderList h;
  for (std::size_t i = 0; i < n; ++i) h.emplace_back("H", std::to_string(i));
  return h;
}

// The successes show what the parser keeps. Values are trimmed and duplicates stay in order. A
// line without a colon is dropped, but an empty name is kept. LF and CR CR LF line ends are
// accepted, and end of stream closes the head. The status must fit 16 bits (65536 fails), and a
// leading '+' is read as a sign.
std::vector<HeadCase> head_cases() {
  return {
      {"reason phrase", "HTTP/1.1 200 OK\r\n\r\n", "", 200},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", "", 200},
      {"any protocol word", "ICY 404 Not Found\r\n\r\n", "", 404},
      {"plus sign and zero", "HTTP/1.1 +0\r\n\r\n", "", 0},
      {"unicode white space between tokens",
       "HTTP/1.1\xC2\xA0"
       "201\r\n\r\n",
       "", 201},
      {"headers trimmed, duplicates kept, colonless skipped",
       "HTTP/1.1 200 OK\r\nContent-Type:  text/plain  \r\nX-Two: a:b\r\nno colon here\r\n"
       ": empty name\r\nDup: 1\r\nDup: 2\r\n\r\nBODY",
       "",
       200,
       {{"Content-Type", "text/plain"},
        {"X-Two", "a:b"},
        {"", "empty name"},
        {"Dup", "1"},
        {"Dup", "2"}},
       "BODY"},
      {"LF-only line ends", "HTTP/1.1 200 OK\nA: 1\n\nrest", "", 200, {{"A", "1"}}, "rest"},
      {"CR CR LF line ends",
       "HTTP/1.1 200 OK\r\r\nA: 1\r\r\n\r\r\nrest",
       "",
       200,
       {{"A", "1"}},
       "rest"},
      {"head ends at end of stream", "HTTP/1.1 200 OK\r\nA: 1\r\n", "", 200, {{"A", "1"}}},
      {"line at the length limit",
       "HTTP/1.1 200\r\nX: " + long_value + "\r\n\r\n",
       "",
       200,
       {{"X", long_value}}},
      {"header lines at the limit", many_headers(max_head_lines), "", 200,
       numbered(max_head_lines)},
      {"closed before any byte", "", "missing protocol in status line"},
      {"blank status line", "\r\n", "missing protocol in status line"},
      {"protocol only", "HTTP/1.1\r\n\r\n", "missing status code"},
      {"status too large", "HTTP/1.1 65536 X\r\n\r\n",
       "invalid status code 65536: number too large to fit in target type"},
      {"letter in status", "HTTP/1.1 2x0 X\r\n\r\n",
       "invalid status code 2x0: invalid digit found in string"},
      {"lone plus", "HTTP/1.1 + X\r\n\r\n", "invalid status code +: invalid digit found in string"},
      {"invalid UTF-8 in a header", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n",
       "stream did not contain valid UTF-8"},
      {"line over the length limit", "HTTP/1.1 200\r\nX: " + long_value + "v\r\n\r\n",
       "response head line longer than 8192 bytes"},
      {"status line over the length limit", "HTTP/1.1 200 " + std::string(9000, 'k') + "\r\n\r\n",
       "response head line longer than 8192 bytes"},
      {"too many header lines", many_headers(max_head_lines + 1),
       "response head has more than 100 header lines"},
  };
}

// Each case is parsed once for every split point chosen below, and every run must give the same
// outcome.
TEST(ReadStatusAndHeaders, ParsesEveryCaseWhateverTheReadBoundaries) {
  for (const auto& c : head_cases()) {
    // Every split for short inputs; a spread of them for the long ones.
    const std::size_t step = c.input.size() > 400 ? 97 : 1;
    // The bound is inclusive: split == size puts the whole input in the first write and leaves the
    // second empty.
    for (std::size_t split = 0; split <= c.input.size(); split += step) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      const auto out = parse_split(c.input, split);
      // For failure cases only the error text is compared; head and rest are not looked at.
      if (!c.error.empty()) {
        EXPECT_EQ(out.error, c.error);
        continue;
      }
      // ASSERT ends this iteration at once and prints the parser's error, so a wrong failure is
      // not reported as three mismatches.
      ASSERT_TRUE(out.head) << out.error;
      EXPECT_EQ(out.head->status, c.status);
      EXPECT_EQ(out.head->headers, c.headers);
      EXPECT_EQ(out.rest, c.rest);
    }
  }
}

// find_header compares names in ASCII without case and returns a pointer into the list itself, or
// nullptr when no name matches.
TEST(HeaderLookup, FirstMatchIgnoringAsciiCase) {
  const HeaderList h = {{"X", "1"}, {"CONTENT-TYPE", "a"}, {"content-type", "b"}, {"Content", "c"}};
  ASSERT_NE(find_header(h, "content-type"), nullptr);
  // Two names differ only in case, and the earlier one ("a") is returned.
  EXPECT_EQ(*find_header(h, "content-type"), "a");
  EXPECT_EQ(find_header(h, "content"), &h[3].second);  // whole names only
  EXPECT_EQ(find_header(h, "content-length"), nullptr);
}

// Content-Length is the body's byte count: {"id":1} is 8 bytes. An empty body gives 0, with
// nothing after the blank line.
TEST(RequestForms, AreByteExact) {
  EXPECT_EQ(post_request("/rpc", "application/json", "{\"id\":1}"),
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 8\r\nConnection: close\r\n\r\n{\"id\":1}");
  EXPECT_EQ(post_request("/rpc", "application/json", ""),
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get_request("/sse/session/7"),
            "GET /sse/session/7 HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

// 10000 bytes split at 4096 per piece gives 4096, 4096 and 1808. The peer closes after the third
// piece, so the fourth read sees end of stream as an empty piece.
TEST(BufferedReader, RawPiecesComeFromOneSocketReadAtMost4096AtATime) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  write_all(pair->peer, std::string(10000, 'x'));
  BufferedReader reader(std::move(pair->client.recv));
  std::vector<std::size_t> sizes;
  for (;;) {
    auto piece = run(ioc, reader.read_piece(4096));
    ASSERT_TRUE(piece);
    if (piece->empty()) break;
    sizes.push_back(piece->size());
    // Closing any earlier could make a read return fewer bytes than are in flight.
    if (sizes.size() == 3) pair->close_peer();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
}

// read_line leaves bytes in the buffer. read_exact must take those first and then read the socket
// for the rest of the 30000.
TEST(BufferedReader, ExactReadsSpanBufferAndSocketAndReportEarlyEof) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  std::string data;
  for (int i = 0; i < 30000; ++i) data += char('a' + i % 26);
  write_all(pair->peer, "line\n" + data + "tail");
  pair->close_peer();
  BufferedReader reader(std::move(pair->client.recv));
  std::string line;
  // read_line counts the newline: "line\n" is 5 bytes.
  ASSERT_EQ(*run(ioc, reader.read_line(line, 100)), 5u);
  std::string got(data.size(), '\0');
  ASSERT_TRUE(run(ioc, reader.read_exact(got.data(), got.size())));
  EXPECT_EQ(got, data);
  char more[10];
  // Only "tail" (4 bytes) is left, so a request for 10 meets end of stream and reports a short
  // read.
  auto short_read = run(ioc, reader.read_exact(more, sizeof more));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().text, "early eof");
}

// What the decoder takes from the buffer without a socket read must be exactly what a read
// through the size line would give; everything else waits for next().
TEST(ChunkDecoder, TakesOnlyWholeDataChunksFromTheBuffer) {
  struct Case {
    const char* name;
    std::string buffered;
    std::optional<std::string> data;  // the chunk taken without a read, if any
    bool complete;                    // next() needs no socket read
  };
  const Case cases[] = {
      {"whole chunk", "5\r\nhello\r\nrest", "hello", true},
      {"extension and blanks", " 5;name=v \r\nhello\r\n", "hello", true},
      {"upper-case size", "A\r\n0123456789\r\n", "0123456789", true},
      {"line end taken whatever it is", "2\r\nhixy", "hi", true},
      {"size line only", "5\r\n", std::nullopt, false},
      {"data cut short", "5\r\nhell", std::nullopt, false},
      {"line end missing", "5\r\nhello\r", std::nullopt, false},
      {"no line end yet", "5", std::nullopt, false},
      {"last chunk", "0\r\n\r\n", std::nullopt, true},
      {"size not a number", "zz\r\nhello\r\n", std::nullopt, true},
      {"extension not UTF-8", "5;\xFF\r\nhello\r\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto pair = make_pair(ioc);
    write_all(pair->peer, c.buffered);
    BufferedReader reader(std::move(pair->client.recv));
    // These inputs are small enough that one fill() takes everything written.
    ASSERT_EQ(*run(ioc, reader.fill()), c.buffered.size()) << c.name;
    ChunkDecoder chunks(reader);
    EXPECT_EQ(chunks.next_is_buffered(), c.complete) << c.name;
    const auto chunk = chunks.buffered_chunk();
    ASSERT_EQ(chunk.has_value(), c.data.has_value()) << c.name;
    if (!chunk) continue;
    EXPECT_EQ(chunk->data, *c.data) << c.name;
    // After consume, the buffer must start just past the chunk's data and its two line-end bytes.
    chunks.consume(*chunk);
    // The rest of the buffer starts right after the two bytes that end the data.
    const std::size_t used = c.buffered.find('\n') + 1 + c.data->size() + 2;
    EXPECT_EQ(reader.buffered_bytes(), std::string_view(c.buffered).substr(used)) << c.name;
  }
}

// A limit of 20000 admits 20000 bytes and refuses 20001 with the limit in the text.
TEST(BufferedReader, ReadToEndAllowsExactlyTheLimit) {
  for (const std::size_t extra : {0, 1}) {
    asio::io_context ioc;
    auto pair = make_pair(ioc);
    const std::size_t limit = 20000;
    write_all(pair->peer, std::string(limit + extra, 'b'));
    pair->close_peer();
    BufferedReader reader(std::move(pair->client.recv));
    std::string out;
    auto r = run(ioc, reader.read_to_end(out, limit));
    if (extra == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(out.size(), limit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "answer larger than 20000 bytes");
    }
  }
}

TEST(BufferedReader, ReadFailureCarriesTheSystemText) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  // The runner closes with our bytes unread: the next read fails with a reset.
  ASSERT_TRUE(run(ioc, pair->client.send.write_all("unread")));
  pair->close_peer();
  BufferedReader reader(std::move(pair->client.recv));
  // The reset comes from the peer closing with unread data in its receive queue; the error keeps
  // the system's wording and number.
  auto piece = run(ioc, reader.read_piece(4096));
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().text, "Connection reset by peer (os error 104)");
}

// After release(), the runner reads "req" and then sees end of stream, yet it can still answer,
// and the client reads that answer through recv.
TEST(SendHalf, ReleaseShutsTheSendingDirectionOnly) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  ASSERT_TRUE(run(ioc, pair->client.send.write_all("req")));
  pair->client.send.release();
  EXPECT_EQ(read_request(pair->peer, 1s), "req");
  EXPECT_TRUE(wait_eof(pair->peer, 1s));
  write_all(pair->peer, "answer");
  pair->close_peer();
  BufferedReader reader(std::move(pair->client.recv));
  std::string out;
  ASSERT_TRUE(run(ioc, reader.read_to_end(out, 100)));
  EXPECT_EQ(out, "answer");
}

// The peer is closed before anything is written, so the write fails with EPIPE's text.
TEST(SendHalf, WriteToAVanishedRunnerFails) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  pair->close_peer();
  auto w = run(ioc, pair->client.send.write_all("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "Broken pipe (os error 32)");
}

// Connect reports system errors by their text, and paths too long for a Unix socket address by a
// fixed message.
TEST(Connect, ErrorsCarryTheSystemTextOrThePathRule) {
  asio::io_context ioc;
  auto missing = run(ioc, connect("/nonexistent-kova-dir/rpc.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // "/" plus 107 letters is 108 bytes, and it is refused before any system call.
  auto too_long = run(ioc, connect("/" + std::string(107, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "path must be shorter than SUN_LEN");
  // 107 bytes is still a possible path: it fails only because nothing listens there.
  auto longest = run(ioc, connect("/" + std::string(106, 'a')));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error().text, "No such file or directory (os error 2)");

  // read_to_end finishes only at end of stream, so this expects the fake runner to close its end
  // once its handler has written "hi".
  FakeRunner runner([](int fd) { write_all(fd, "hi"); });
  auto ok = run(ioc, connect(runner.path()));
  ASSERT_TRUE(ok);
  BufferedReader reader(std::move(ok->recv));
  std::string out;
  ASSERT_TRUE(run(ioc, reader.read_to_end(out, 100)));
  EXPECT_EQ(out, "hi");
}

}  // namespace
}  // namespace kova::proxy
