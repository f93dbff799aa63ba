/*
 * Tests the path of a proxied response body. A pump (`pipe_chunked` or `pipe_raw`) reads the
 * runner's socket through a `BufferedReader` and sends data, error or end items through a
 * `BodySender` into the channel of a shared `StreamState`. The channel is drained either by
 * `collect`, which records each item, or by a `ChannelBody`, the browser's end. Most tests feed
 * one end of a socket pair (`peer`) and drive a single `io_context` with `poll`/`run`. The last
 * test runs many streams on two threads.
 */
#include "stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "harness.hpp"

namespace kova::proxy {
namespace {

using namespace test;

// The items as the pump sent them, one entry per item.
struct Items {
  std::vector<std::string> data;
  std::optional<std::string> error;
  bool ended = false;
};

// Takes items until an error or end item arrives, or until `wait_for_items` reports that no more
// can come. In that last case it returns what it has, with neither `error` nor `ended` set.
awaitable<Items> collect(std::shared_ptr<StreamState> st) {
  Items out;
  for (;;) {
    BodyItem item;
    while (!st->channel.try_receive(item)) {
      if (co_await st->channel.wait_for_items()) co_return out;
    }
    switch (item.kind) {
      case BodyItem::Kind::data:
        out.data.push_back(std::move(item.bytes));
        break;
      case BodyItem::Kind::error:
        out.error = std::move(item.bytes);
        co_return out;
      case BodyItem::Kind::end:
        out.ended = true;
        co_return out;
    }
  }
}

// Used as the `co_spawn` completion handler, so an exception thrown in a coroutine escapes from
// `ioc.run()` and fails the test.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs a pump over a socket pair fed with `input` in two writes split at `split`.
Items pump_split(bool chunked, const std::string& input, std::size_t split) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  auto state = std::make_shared<StreamState>(ioc.get_executor(), pair->client.recv.shared());
  BufferedReader reader(std::move(pair->client.recv));
  asio::co_spawn(ioc,
                 chunked ? pipe_chunked(std::move(reader), BodySender(state))
                         : pipe_raw(std::move(reader), BodySender(state)),
                 rethrow);
  std::optional<Items> out;
  asio::co_spawn(ioc, collect(state), [&](std::exception_ptr e, Items i) {
    rethrow(e);
    out = std::move(i);
  });
  // `poll` after the first write lets the pump consume those bytes before the rest exist, so a
  // read boundary falls exactly at `split`.
  write_all(pair->peer, std::string_view(input).substr(0, split));
  ioc.poll();
  write_all(pair->peer, std::string_view(input).substr(split));
  // Closing the peer gives the pump its end of stream, and `run` then returns once both coroutines
  // finish. The dereference on return relies on `collect` having completed.
  pair->close_peer();
  ioc.run();
  return std::move(*out);
}

struct ChunkCase {
  const char* name;
  std::string input;
  std::vector<std::string> items;
  // A case with no error text expects a normal end. This includes the cases whose size line cannot
  // be parsed: the pump stops after the data before that line.
  std::optional<std::string> error = std::nullopt;  // else the body ends normally
};

std::vector<ChunkCase> chunk_cases() {
  const std::string over = "over the limit of 4194304 bytes";
  // More small chunks than the channel holds, as a fast runner delivers them in one read.
  ChunkCase many{"forty chunks in one piece", "", {}};
  for (int i = 0; i < 40; ++i) {
    const std::string data = "event " + std::to_string(i);
    // Sizes 7 ("event 0".."event 9") and 8 are below 10, so `size()` in decimal reads the same as
    // in hex.
    many.input += std::to_string(data.size()) + "\r\n" + data + "\r\n";  // 7 or 8: one hex digit
    many.items.push_back(data);
  }
  many.input += "0\r\n\r\n";
  return {
      many,
      {"one chunk and the last chunk", "5\r\nhello\r\n0\r\n\r\n", {"hello"}},
      {"two chunks, upper and lower case sizes",
       "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       {"0123456789", "abcdefghij"}},
      {"extension after a semicolon", "5;name=value\r\nhello\r\n0;x\r\n\r\n", {"hello"}},
      {"spaces around the digits, plus sign",
       " 5 \r\nhello\r\n+3\r\nabc\r\n0\r\n",
       {"hello", "abc"}},
      {"leading zeros", "0000000000000000005\r\nhello\r\n0\r\n", {"hello"}},
      {"binary data is not checked",
       std::string("4\r\n\xFF\r\n\0\r\n0\r\n", 13),
       {std::string("\xFF\r\n\0", 4)}},
      {"any two bytes after the data", "5\r\nhelloXY3\r\nabc\r\n0\r\n\r\n", {"hello", "abc"}},
      {"end right after the data", "5\r\nhello", {"hello"}, "early eof"},
      {"end before any size line", "", {}, "early eof"},
      {"size line that is not hexadecimal", "3\r\nabc\r\nzz\r\nmore", {"abc"}},
      {"empty size line", "\r\nhello", {}},
      {"seventeen significant digits", "10000000000000000\r\nhello", {}},
      {"end inside the data", "5\r\nhel", {}, "early eof"},
      {"absurd size", "ffffffffffffffff\r\n", {}, "chunk of 18446744073709551615 bytes is " + over},
      {"one byte over the chunk limit", "400001\r\n", {}, "chunk of 4194305 bytes is " + over},
      {"invalid UTF-8 in a size line",
       "3\r\nabc\r\n\xFF\r\n",
       {"abc"},
       "stream did not contain valid UTF-8"},
      {"size line over the length limit",
       "5" + std::string(9000, ' ') + "\r\nhello",
       {},
       "chunk-size line longer than 8192 bytes"},
  };
}

TEST(PipeChunked, DeliversChunkDataWhateverTheReadBoundaries) {
  for (const auto& c : chunk_cases()) {
    // Only the long inputs take every 89th split. The forty-chunk input is 10 × 12 + 30 × 13 + 5 =
    // 515 bytes, and the long size line is over 9000. Every other input is tried at every byte.
    const std::size_t step = c.input.size() > 400 ? 89 : 1;
    for (std::size_t split = 0; split <= c.input.size(); split += step) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      const auto got = pump_split(true, c.input, split);
      EXPECT_EQ(got.data, c.items);
      EXPECT_EQ(got.error, c.error);
      // An item stream ends in exactly one way: an error item or an end item, never both.
      EXPECT_EQ(got.ended, !c.error.has_value());
    }
  }
}

TEST(PipeChunked, AChunkOfExactlyTheLimitIsOneItem) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  const std::string data(max_chunk_bytes, 'z');
  // A 4 MiB write can fill the socket buffer before anyone reads. It therefore runs on its own
  // thread while the `io_context` reads, and the thread's shutdown supplies the end of stream.
  std::thread writer([&, fd = pair->peer] {
    write_all(fd, "400000\r\n" + data + "\r\n0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
  });
  auto state = std::make_shared<StreamState>(ioc.get_executor(), pair->client.recv.shared());
  asio::co_spawn(ioc, pipe_chunked(BufferedReader(std::move(pair->client.recv)), BodySender(state)),
                 rethrow);
  const auto got = run(ioc, collect(state));
  writer.join();
  ASSERT_EQ(got.data.size(), 1u);
  // `EXPECT_TRUE` rather than `EXPECT_EQ` keeps a failure from printing two 4 MiB strings.
  EXPECT_TRUE(got.data[0] == data);
  EXPECT_TRUE(got.ended);
}

TEST(PipeRaw, PiecesOfAtMost4096AndBufferedBytesFirst) {
  // 10,000 bytes waiting, nothing buffered: one socket read of 8,192 and one of 1,808.
  const auto got = pump_split(false, std::string(10000, 'r'), 10000);
  std::vector<std::size_t> sizes;
  for (const auto& d : got.data) sizes.push_back(d.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(got.ended);

  // Bytes that came in with the head are the first piece.
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  write_all(pair->peer, "HTTP/1.1 200 OK\r\n\r\ndata: first\n\n");
  BufferedReader reader(std::move(pair->client.recv));
  // The head is 19 bytes, and the 13 bytes of "data: first\n\n" that arrived in the same read stay
  // buffered in the reader.
  ASSERT_TRUE(run(ioc, read_status_and_headers(reader)));
  EXPECT_EQ(reader.buffered(), 13u);
  // The reader already owns the receive half, so the connection is taken from the reader.
  auto state = std::make_shared<StreamState>(ioc.get_executor(), reader.shared_connection());
  asio::co_spawn(ioc, pipe_raw(std::move(reader), BodySender(state)), rethrow);
  std::optional<Items> out;
  asio::co_spawn(ioc, collect(state), [&](std::exception_ptr e, Items i) {
    rethrow(e);
    out = std::move(i);
  });
  // `run` above returned when it ran out of work, which leaves the context stopped. Asio requires
  // `restart` before it can poll or run again.
  ioc.restart();
  ioc.poll();
  write_all(pair->peer, "data: second\n\n");
  pair->close_peer();
  ioc.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, (std::vector<std::string>{"data: first\n\n", "data: second\n\n"}));
  EXPECT_TRUE(out->ended);
}

TEST(PipeRaw, ReadFailureIsOneErrorItemAfterTheData) {
  asio::io_context ioc;
  auto pair = make_pair(ioc);
  // The peer never reads these bytes.
  ASSERT_TRUE(run(ioc, pair->client.send.write_all("unread request")));
  write_all(pair->peer, "partial");
  pair->close_peer();  // closing with our bytes unread resets the connection
  auto state = std::make_shared<StreamState>(ioc.get_executor(), pair->client.recv.shared());
  asio::co_spawn(ioc, pipe_raw(BufferedReader(std::move(pair->client.recv)), BodySender(state)),
                 rethrow);
  const auto got = run(ioc, collect(state));
  EXPECT_EQ(got.data, std::vector<std::string>{"partial"});
  // The data read before the failure is still delivered, and there is no end item.
  EXPECT_EQ(got.error, "Connection reset by peer (os error 104)");
}

// A pump whose items are then pulled through the browser's end of the channel.
struct Relay {
  // Members initialise in declaration order. `state` reads `pair->client.recv` before the
  // constructor body moves it into the reader, and `body` needs `state`, so reordering them breaks
  // construction.
  asio::io_context ioc;
  std::unique_ptr<Pair> pair = make_pair(ioc);
  std::shared_ptr<StreamState> state =
      std::make_shared<StreamState>(ioc.get_executor(), pair->client.recv.shared());
  std::unique_ptr<ChannelBody> body = std::make_unique<ChannelBody>(state);

  explicit Relay(bool chunked) {
    BufferedReader reader(std::move(pair->client.recv));
    asio::co_spawn(ioc,
                   chunked ? pipe_chunked(std::move(reader), BodySender(state))
                           : pipe_raw(std::move(reader), BodySender(state)),
                   rethrow);
    pair->client.send.release();
  }
};

TEST(ChannelBody, QueuedItemsGoOutTogetherAndAnErrorAbortsAfterThem) {
  Relay r(true);
  write_all(r.pair->peer, "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n3\r\nde");
  r.pair->close_peer();
  // `poll` lets the pump queue all three data items and the early-eof error before the body asks
  // for anything.
  r.ioc.poll();  // the pump runs ahead of the browser
  std::vector<std::string> batch;
  // One `next` hands over every queued data item and returns no error yet. The error is held back
  // for the following call, which returns it with an empty batch.
  EXPECT_FALSE(run(r.ioc, r.body->next(batch)));
  EXPECT_EQ(batch, (std::vector<std::string>{"a", "b", "c"}));
  batch.clear();
  EXPECT_TRUE(run(r.ioc, r.body->next(batch)));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(r.body->error_text(), "early eof");
}

TEST(ChannelBody, EndsCleanlyAfterTheLastItem) {
  Relay r(true);
  write_all(r.pair->peer, "2\r\nab\r\n0\r\n\r\n");
  const auto got = drain(r.ioc, *r.body);
  EXPECT_EQ(got.bytes, "ab");
  EXPECT_FALSE(got.aborted);
}

// A pump that goes away without sending the end (it failed) must not look like a complete body,
// whether the browser's side already waits or looks afterwards.
TEST(ChannelBody, APumpThatVanishesWithoutTheEndAbortsTheBody) {
  {
    SCOPED_TRACE("the browser's side looks afterwards");
    asio::io_context ioc;
    auto state = std::make_shared<StreamState>(ioc.get_executor(), std::weak_ptr<Connection>{});
    ChannelBody body(state);
    {
      // The sender is destroyed at the end of this scope without ever sending an end item.
      BodySender tx(state);
      std::string bytes = "data: one\n\n";
      ASSERT_TRUE(run(ioc, tx.send_data(std::move(bytes))));
    }
    const auto got = drain(ioc, body);
    EXPECT_EQ(got.bytes, "data: one\n\n");
    EXPECT_TRUE(got.aborted);
  }
  {
    SCOPED_TRACE("the browser's side already waits");
    asio::io_context ioc;
    auto state = std::make_shared<StreamState>(ioc.get_executor(), std::weak_ptr<Connection>{});
    ChannelBody body(state);
    auto tx = std::make_unique<BodySender>(state);
    std::vector<std::string> batch;
    std::optional<error_code> result;
    // With nothing queued, `next` suspends. Dropping the only sender must wake it with a non-zero
    // error code rather than leave it waiting.
    asio::co_spawn(ioc, body.next(batch), [&](std::exception_ptr e, error_code ec) {
      rethrow(e);
      result = ec;
    });
    ioc.poll();
    ASSERT_FALSE(result) << "nothing was queued, the body must wait";
    tx.reset();
    ioc.run();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_TRUE(batch.empty());
  }
}

// The browser leaves while the pump waits for a silent runner, and while it waits for room in
// a full channel: either way the pump ends at once and the runner sees its connection end.
TEST(ChannelBody, ReleasingItEndsThePumpAtOnce) {
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "channel full" : "runner silent");
    Relay r(false);
    if (flood) {
      // More pieces than the channel holds, each a separate socket read.
      for (std::size_t i = 0; i < 2 * stream_channel_items; ++i) {
        write_all(r.pair->peer, std::string(100, 'f'));
        r.ioc.poll();
      }
    } else {
      write_all(r.pair->peer, "data: one\n\n");
      std::vector<std::string> batch;
      // One item is taken, and then the runner sends nothing, so the pump waits on a socket read.
      ASSERT_FALSE(run(r.ioc, r.body->next(batch)));
    }
    r.body.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runs_dry(r.ioc, 5s)) << "the pump did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A count of one means the pump and its sender have dropped their references to the state.
    EXPECT_EQ(r.state.use_count(), 1);
    // Our side is closed: the runner's next write fails.
    EXPECT_EQ(::send(r.pair->peer, "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
  }
}

awaitable<void> write_until_broken(unix_socket s) {
  // Each piece is a 0x40 = 64 byte chunk, so the pumps of both kinds read it as valid body data.
  const std::string piece = "40\r\n" + std::string(64, 'e') + "\r\n";
  for (;;) {
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Many streams on two threads, the browser leaving at random moments: every pump must end.
TEST(ChannelBody, StreamsEndWhenBrowsersLeaveAtAnyMoment) {
  asio::io_context ioc;
  // The guard keeps both `run` calls alive until both threads have started. It is reset right
  // after that, so `run` returns once every task ends.
  auto work = asio::make_work_guard(ioc);
  std::atomic<int> finished{0};
  constexpr int streams = 200;
  // The fixed seed makes the leave points, `keep` from 0 to 39 batches, the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < streams; ++i) {
    const bool chunked = i % 2 == 0;
    const int keep = int(rng() % 40);
    asio::co_spawn(
        ioc,
        [&, chunked, keep]() -> awaitable<void> {
          // (Named values only in the calls below: g++ 12 miscopies temporaries handed to a
          // coroutine in an expression that also awaits.)
          const auto ex = co_await asio::this_coro::executor;
          unix_socket a(ex), b(ex);
          asio::local::connect_pair(a, b);
          auto split = split_connection(std::move(a));
          auto state = std::make_shared<StreamState>(ex, split.recv.shared());
          BufferedReader reader(std::move(split.recv));
          BodySender tx(state);
          asio::co_spawn(ex,
                         chunked ? pipe_chunked(std::move(reader), std::move(tx))
                                 : pipe_raw(std::move(reader), std::move(tx)),
                         rethrow);
          // The runner writes until its connection breaks.
          asio::co_spawn(ex, write_until_broken(std::move(b)), rethrow);
          {
            // When this scope closes, the body is released after `keep` batches, or earlier on an
            // error or an empty batch. With `keep` at 0 it is released at once.
            ChannelBody body(state);
            for (int k = 0; k < keep; ++k) {
              std::vector<std::string> batch;
              if (co_await body.next(batch) || batch.empty()) break;
            }
          }
          // Counted only after the body is gone, so `finished` reaching 200 means every browser
          // side was released.
          finished.fetch_add(1);
        },
        rethrow);
  }
  std::thread t1([&] { ioc.run(); });
  std::thread t2([&] { ioc.run(); });
  work.reset();
  auto done = std::async(std::launch::async, [&] {
    t1.join();
    t2.join();
  });
  const bool drained = done.wait_for(30s) == std::future_status::ready;
  if (!drained) {
    // On timeout, the context is stopped so the threads can be joined before the locals they use
    // are destroyed.
    ioc.stop();
    done.wait();
  }
  EXPECT_TRUE(drained) << "some pump or runner task never ended";
  EXPECT_EQ(finished.load(), streams);
}

}  // namespace
}  // namespace kova::proxy
