// The HTTP/1.1 client that both relays use to reach the runner over its Unix socket: one
// connection per request, split into a receiving and a sending half, one request written
// whole, the response read through one 8 KiB buffered reader.
#pragma once

#include <atomic>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "net.hpp"

namespace kova::proxy {

// Bounds on what a runner may send. The client must never grow without bound, whatever the
// runner writes; these values sit far above anything a well-behaved runner produces.

// A line of the response head or a chunk-size line, line end included. The runner's lines are
// a few dozen bytes; 8 KiB is also the usual per-line limit of HTTP servers.
inline constexpr std::size_t max_line_bytes = 8192;
// Header lines after the status line. The runner sends a handful.
inline constexpr std::size_t max_head_lines = 100;
// One chunk of a chunked stream. A chunk is held whole and up to 32 of them may wait for a
// slow browser, so this also bounds a stream's queue (32 x 4 MiB); SSE events are lines.
inline constexpr std::uint64_t max_chunk_bytes = 4 * 1024 * 1024;
// An answer body read to its end (RPC answers, refusals of a stream). Log backlogs of 1,000
// lines are the largest answers the dashboard asks for, well under a megabyte.
inline constexpr std::size_t max_answer_bytes = 32 * 1024 * 1024;
// Wall time for one RPC exchange, connect to the end of the answer. Runner calls return in
// milliseconds; the limit only ends calls to a runner that stopped answering.
inline constexpr std::chrono::milliseconds rpc_time_limit{300'000};

// Every failure the client reports: a text for the caller to prefix, and what caused it.
struct IoError {
  enum class Kind { io, too_long, timed_out };
  std::string text;
  Kind kind = Kind::io;
};
template <class T>
using Result = boost::system::result<T, IoError>;

// The socket of one runner connection, shared by its two halves.
struct Connection {
  explicit Connection(unix_socket s) : socket(std::move(s)) {}
  // Shuts both directions down. Safe from any thread while the socket is alive: it is a plain
  // system call that wakes any pending read (end of stream) or write (broken pipe).
  void shut_down_both() noexcept;

  unix_socket socket;
  std::atomic<bool> timed_out{false};
};

// The receiving half; releasing it shuts nothing down.
class RecvHalf {
 public:
  RecvHalf() = default;
  explicit RecvHalf(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Connection* get() const { return conn_.get(); }
  const std::shared_ptr<Connection>& shared() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
};

// The sending half; releasing it shuts the sending direction down (the runner sees end of input;
// the last owner of the connection closes it instead, which the runner sees the same way).
class SendHalf {
 public:
  SendHalf() = default;
  explicit SendHalf(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&& other) noexcept;
  ~SendHalf() { release(); }

  // Writes every byte, retrying partial writes; a write that accepts nothing is "write zero".
  awaitable<Result<void>> write_all(std::string_view data);
  void release() noexcept;

 private:
  std::shared_ptr<Connection> conn_;
};

struct Split {
  RecvHalf recv;
  SendHalf send;
};

// Splits an already connected socket.
Split split_connection(unix_socket socket);
// Connects to the Unix socket at `path` and splits the connection.
awaitable<Result<Split>> connect(std::string_view path);

// The two request forms.
std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body);
std::string get_request(std::string_view path);

// Every response read goes through this reader, so bytes fetched ahead stay available to the
// next read, also after the reader has moved to another task.
class BufferedReader {
 public:
  static constexpr std::size_t capacity = 8192;

  explicit BufferedReader(RecvHalf half);
  BufferedReader(BufferedReader&&) noexcept = default;
  BufferedReader& operator=(BufferedReader&&) noexcept = default;

  // Appends bytes up to and including the next LF (or to end of stream) to `line`; gives the
  // number of bytes read, 0 at end of stream. Fails when the bytes are not valid UTF-8, or
  // (kind too_long, text "line longer than N bytes") when there are more than `max_len` bytes
  // before the line end.
  awaitable<Result<std::size_t>> read_line(std::string& line, std::size_t max_len);
  // What one read gives: up to `max` bytes from the buffer or, when it is empty, from one socket
  // read into the buffer. An empty piece means end of stream.
  awaitable<Result<std::string>> read_piece(std::size_t max);
  // When nothing is buffered, one socket read into the buffer (see buffered_bytes); gives the
  // number of bytes now buffered, 0 at end of stream.
  awaitable<Result<std::size_t>> fill();
  // Fills `out` completely; end of stream first is "early eof".
  awaitable<Result<void>> read_exact(char* out, std::size_t n);
  // Appends everything up to end of stream; more than `limit` bytes in all is an error.
  awaitable<Result<void>> read_to_end(std::string& out, std::size_t limit);

  // For long-lived readers (live streams): from now on the buffer is given back whenever the
  // reader waits for the socket, at the price of re-arming the socket for each wait.
  void lean_while_waiting() { lean_ = true; }

  std::size_t buffered() const { return end_ - pos_; }
  // The bytes fetched ahead, for callers that take whole units without suspending; consume()
  // drops the first n of them (n <= buffered()).
  std::string_view buffered_bytes() const { return {buf_.get() + pos_, end_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }
  // Whether a whole line is buffered, so that read_line needs no socket read.
  bool holds_line() const {
    return pos_ != end_ && std::memchr(buf_.get() + pos_, '\n', end_ - pos_) != nullptr;
  }
  Connection* connection() const { return half_.get(); }
  const std::shared_ptr<Connection>& shared_connection() const { return half_.shared(); }

 private:
  // One socket read into the emptied buffer; for a lean reader, while nothing is there to read,
  // the buffer is given back (8 KiB per idle stream). settle records what the read brought: 0 at
  // end of stream.
  awaitable<std::tuple<error_code, std::size_t>> refill();
  Result<std::size_t> settle(const std::tuple<error_code, std::size_t>& read);
  // A read straight into the caller's memory, for large exact reads and reads to the end.
  awaitable<Result<std::size_t>> read_socket(char* out, std::size_t n);

  RecvHalf half_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_eof_ = false;
  bool lean_ = false;
};

// The chunks of a chunked body, read through a BufferedReader. A chunk is a size line
// (hexadecimal digits before any ";extension", blanks around them, a line end), the data, and
// two bytes of line end, taken whatever they are.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(BufferedReader& reader) : reader_(reader) {}

  // A data chunk that lies whole in the reader's buffer; `bytes` is what it takes up there.
  struct Buffered {
    std::string_view data;
    std::size_t bytes;
  };
  // The next chunk when it needs no socket read and carries data; anything else (a partial
  // chunk, the last chunk, a bad size line) is left to next(), which also reports the errors.
  std::optional<Buffered> buffered_chunk() const;
  void consume(const Buffered& chunk) { reader_.consume(chunk.bytes); }
  // Whether next() can complete without a socket read.
  bool next_is_buffered() const;

  // The data of the next chunk; empty at the regular end of the body (the size-0 chunk, or a
  // size line that is not a number). Fails when the body breaks off ("early eof"), a size line
  // is too long or not UTF-8, or a chunk is over max_chunk_bytes or cannot be allocated.
  awaitable<Result<std::string>> next();

 private:
  BufferedReader& reader_;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderList headers;
};

// Reads the status line and the header lines up to the blank line (or end of stream).
awaitable<Result<ResponseHead>> read_status_and_headers(BufferedReader& reader);

// The value of the first header whose name equals `lower_name`, ASCII case folded.
const std::string* find_header(const HeaderList& headers, std::string_view lower_name);

}  // namespace kova::proxy
