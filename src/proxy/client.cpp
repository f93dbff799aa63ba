#include "client.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "text.hpp"
#include "try_io.hpp"
#include "utf8.hpp"

namespace kova::proxy {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

IoError io_error(const error_code& ec) {
  return IoError{error_text(ec)};
}

// The size of a chunk-size line: hexadecimal digits before any extension, blanks around them.
U64Parse chunk_size_of(std::string_view line) {
  const std::string_view digits = trim_line_end(line);
  return parse_u64_hex(trim_whitespace(digits.substr(0, digits.find(';'))));
}

// How the next chunk lies in `in`, the buffered bytes at the start of a chunk.
struct ChunkLayout {
  enum class Kind { partial, data, other } kind;  // other: the last chunk or a bad size line
  std::size_t line_bytes = 0;
  std::uint64_t size = 0;
};

ChunkLayout chunk_layout(std::string_view in) {
  const std::size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return {ChunkLayout::Kind::partial};
  const std::string_view line = in.substr(0, lf + 1);
  if (!valid_utf8(line)) return {ChunkLayout::Kind::other};
  const auto size = chunk_size_of(line);
  if (!size.value || *size.value == 0) return {ChunkLayout::Kind::other};
  const std::uint64_t n = *size.value;
  const std::size_t rest = in.size() - line.size();
  if (rest < 2 || n > rest - 2) return {ChunkLayout::Kind::partial};
  return {ChunkLayout::Kind::data, line.size(), n};
}

}  // namespace

void Connection::shut_down_both() noexcept {
  ::shutdown(socket.native_handle(), SHUT_RDWR);
}

SendHalf& SendHalf::operator=(SendHalf&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void SendHalf::release() noexcept {
  if (!conn_) return;
  // As the last owner, the socket closes right here, which the runner sees the same way.
  if (conn_.use_count() > 1) {
    error_code ignored;
    conn_->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  conn_.reset();
}

awaitable<Result<void>> SendHalf::write_all(std::string_view data) {
  // A request nearly always fits the socket at once: try that before involving the reactor.
  if (!data.empty()) {
    error_code ec;
    const std::size_t n = net::try_send(conn_->socket, asio::buffer(data), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      co_return io_error(ec);
    data.remove_prefix(ec ? 0 : n);
  }
  while (!data.empty()) {
    auto [ec, n] = co_await conn_->socket.async_write_some(asio::buffer(data), use_tuple);
    if (ec) co_return io_error(ec);
    if (n == 0) co_return IoError{"write zero"};
    data.remove_prefix(n);
  }
  co_return Result<void>{};
}

Split split_connection(unix_socket socket) {
  // Reads and writes are tried at once and must never block the worker.
  error_code ignored;
  net::prepare_socket(socket, ignored);
  auto conn = std::make_shared<Connection>(std::move(socket));
  return Split{RecvHalf(conn), SendHalf(std::move(conn))};
}

awaitable<Result<Split>> connect(std::string_view path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return IoError{"path must be shorter than SUN_LEN"};
  }
  // A leading NUL would silently select the abstract namespace instead of a file.
  if (path.find('\0') != std::string_view::npos) {
    co_return IoError{"paths must not contain interior null bytes"};
  }
  unix_socket socket(co_await asio::this_coro::executor);
  const unix_endpoint endpoint(path);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return io_error(ec);
  // Non-blocking for the reads and writes tried at once (BufferedReader, SendHalf).
  socket.non_blocking(true, ec);
  if (ec) co_return io_error(ec);
  // A Unix-socket connect completes at once unless the listener's queue is full; only then
  // does it go through the reactor.
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) !=
      0) {
    const int err = errno;
    if (err != EAGAIN && err != EINPROGRESS && err != EINTR) {
      co_return io_error(error_code(err, boost::system::system_category()));
    }
    auto [cec] = co_await socket.async_connect(endpoint, use_tuple);
    if (cec) co_return io_error(cec);
  }
  co_return split_connection(std::move(socket));
}

std::string post_request(std::string_view path, std::string_view content_type,
                         std::string_view body) {
  const std::string length = std::to_string(body.size());
  std::string out;
  out.reserve(96 + path.size() + content_type.size() + length.size() + body.size());
  out.append("POST ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\nContent-Type: ");
  out.append(content_type).append("\r\nContent-Length: ").append(length);
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

std::string get_request(std::string_view path) {
  std::string out;
  out.reserve(128 + path.size());
  out.append("GET ").append(path).append(
      " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\nCache-Control: "
      "no-cache\r\nConnection: close\r\n\r\n");
  return out;
}

BufferedReader::BufferedReader(RecvHalf half) : half_(std::move(half)) {}

awaitable<Result<std::size_t>> BufferedReader::read_socket(char* out, std::size_t n) {
  // Nothing follows the end of a stream; and after Asio has seen it once, it would wait for
  // readiness that never comes again.
  if (at_eof_) co_return std::size_t{0};
  auto [ec, got] = co_await half_.get()->socket.async_read_some(asio::buffer(out, n), use_tuple);
  if (ec == asio::error::eof) {
    at_eof_ = true;
    co_return std::size_t{0};
  }
  if (ec) co_return io_error(ec);
  co_return got;
}

awaitable<std::tuple<error_code, std::size_t>> BufferedReader::refill() {
  pos_ = end_ = 0;
  if (at_eof_) co_return std::tuple<error_code, std::size_t>{};
  auto& socket = half_.get()->socket;
  if (!lean_) {
    // A short exchange: one read through the reactor, which needs no re-arming of the socket.
    if (!buf_) buf_.reset(new char[capacity]);
    co_return co_await socket.async_read_some(asio::buffer(buf_.get(), capacity), use_tuple);
  }
  for (;;) {
    if (!buf_) buf_.reset(new char[capacity]);  // uninitialised: only bytes read are used
    error_code ec;
    const std::size_t got = net::try_receive(socket, asio::buffer(buf_.get(), capacity), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::tuple<error_code, std::size_t>{ec, got};
    }
    // Nothing there yet. An idle stream may wait for hours: it does so without its buffer.
    buf_.reset();
    auto [wait_ec] = co_await socket.async_wait(unix_socket::wait_read, use_tuple);
    if (wait_ec) co_return std::tuple<error_code, std::size_t>{wait_ec, 0};
  }
}

Result<std::size_t> BufferedReader::settle(const std::tuple<error_code, std::size_t>& read) {
  const auto& [ec, got] = read;
  if (ec == asio::error::eof) {
    at_eof_ = true;
    return std::size_t{0};
  }
  if (ec) return io_error(ec);
  end_ = got;
  return got;
}

awaitable<Result<std::size_t>> BufferedReader::read_line(std::string& line, std::size_t max_len) {
  const std::size_t start = line.size();
  for (;;) {
    if (pos_ == end_) {
      auto got = settle(co_await refill());
      if (!got) co_return got.error();
      if (*got == 0) break;
    }
    const char* first = buf_.get() + pos_;
    const char* last = buf_.get() + end_;
    const auto* hit = static_cast<const char*>(std::memchr(first, '\n', std::size_t(last - first)));
    const bool found = hit != nullptr;
    const char* lf = found ? hit : last;
    const std::size_t take = std::size_t((found ? lf + 1 : last) - first);
    if (line.size() - start + take > max_len) {
      co_return IoError{"line longer than " + std::to_string(max_len) + " bytes",
                        IoError::Kind::too_long};
    }
    line.append(first, take);
    pos_ += take;
    if (found) break;
  }
  if (!valid_utf8(std::string_view(line).substr(start))) {
    co_return IoError{"stream did not contain valid UTF-8"};
  }
  co_return line.size() - start;
}

awaitable<Result<std::string>> BufferedReader::read_piece(std::size_t max) {
  if (pos_ == end_) {
    auto got = settle(co_await refill());
    if (!got) co_return got.error();
    if (*got == 0) co_return Result<std::string>(boost::system::in_place_value);
  }
  const std::size_t n = std::min(max, end_ - pos_);
  Result<std::string> piece(boost::system::in_place_value, buf_.get() + pos_, n);
  pos_ += n;
  co_return piece;
}

awaitable<Result<std::size_t>> BufferedReader::fill() {
  if (pos_ != end_) co_return end_ - pos_;
  co_return settle(co_await refill());
}

awaitable<Result<void>> BufferedReader::read_exact(char* out, std::size_t n) {
  std::size_t done = std::min(n, end_ - pos_);
  if (done > 0) std::memcpy(out, buf_.get() + pos_, done);
  pos_ += done;
  while (done < n) {
    // Large remainders go straight into the destination; small ones through the buffer so that
    // whatever follows them is kept for the next read.
    if (n - done >= capacity) {
      auto got = co_await read_socket(out + done, n - done);
      if (!got) co_return got.error();
      if (*got == 0) co_return IoError{"early eof"};
      done += *got;
    } else {
      auto got = settle(co_await refill());
      if (!got) co_return got.error();
      if (*got == 0) co_return IoError{"early eof"};
      const std::size_t take = std::min(n - done, end_);
      std::memcpy(out + done, buf_.get(), take);
      pos_ = take;
      done += take;
    }
  }
  co_return Result<void>{};
}

awaitable<Result<void>> BufferedReader::read_to_end(std::string& out, std::size_t limit) {
  const auto too_large = [&] {
    return IoError{"answer larger than " + std::to_string(limit) + " bytes",
                   IoError::Kind::too_long};
  };
  // What is read before the limit is passed stays in `out` for callers that use it anyway.
  const std::size_t take = std::min(end_ - pos_, limit + 1 - std::min(limit + 1, out.size()));
  if (take > 0) out.append(buf_.get() + pos_, take);
  pos_ += take;
  if (out.size() > limit) co_return too_large();
  pos_ = end_ = 0;
  for (;;) {
    // Read one byte past the limit at most: enough to tell "exactly at the limit" from "over".
    const std::size_t room = limit + 1 - out.size();
    if (out.size() < capacity) {
      // Small answers (nearly all of them) come through the buffer: growing the string first
      // would zero-fill fresh memory on every call only to overwrite it.
      auto got = settle(co_await refill());
      if (!got) co_return got.error();
      if (*got == 0) co_return Result<void>{};
      const std::size_t n = std::min(*got, room);
      out.append(buf_.get(), n);
      pos_ = end_ = 0;
      if (out.size() > limit) co_return too_large();
      continue;
    }
    const std::size_t want = std::min(room, out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    auto got = co_await read_socket(out.data() + old, want);
    out.resize(old + (got ? *got : 0));
    if (!got) co_return got.error();
    if (*got == 0) co_return Result<void>{};
    if (out.size() > limit) co_return too_large();
  }
}

std::optional<ChunkDecoder::Buffered> ChunkDecoder::buffered_chunk() const {
  const std::string_view in = reader_.buffered_bytes();
  const ChunkLayout at = chunk_layout(in);
  if (at.kind != ChunkLayout::Kind::data) return std::nullopt;
  return Buffered{in.substr(at.line_bytes, at.size), at.line_bytes + at.size + 2};
}

bool ChunkDecoder::next_is_buffered() const {
  return chunk_layout(reader_.buffered_bytes()).kind != ChunkLayout::Kind::partial;
}

awaitable<Result<std::string>> ChunkDecoder::next() {
  // An empty buffer is filled first: a whole chunk in what arrives is taken without a copy
  // through a line.
  if (reader_.buffered() == 0) {
    auto got = co_await reader_.fill();
    if (!got) co_return got.error();
    if (*got == 0) co_return IoError{"early eof"};
  }
  if (const auto chunk = buffered_chunk()) {
    Result<std::string> data(boost::system::in_place_value, chunk->data);
    consume(*chunk);
    co_return data;
  }
  std::string line;
  auto got = co_await reader_.read_line(line, max_line_bytes);
  if (!got) {
    IoError e = got.error();
    if (e.kind == IoError::Kind::too_long) e.text = "chunk-size " + e.text;
    co_return e;
  }
  // Closed before the last chunk: the body was cut short (a runner that died), which the
  // browser must see as a broken response, not as a finished one.
  if (*got == 0) co_return IoError{"early eof"};
  const auto size = chunk_size_of(line);
  // A malformed size line, like the size-0 chunk, ends the body without an error.
  if (!size.value || *size.value == 0) co_return Result<std::string>(boost::system::in_place_value);
  const std::uint64_t n = *size.value;
  if (n > max_chunk_bytes) {
    co_return IoError{"chunk of " + std::to_string(n) + " bytes is over the limit of " +
                      std::to_string(max_chunk_bytes) + " bytes"};
  }
  std::string data;
  try {
    data.resize(n);
  } catch (const std::bad_alloc&) {
    co_return IoError{"chunk of " + std::to_string(n) + " bytes could not be allocated"};
  }
  auto read = co_await reader_.read_exact(data.data(), n);
  if (!read) co_return read.error();
  // The line end after the data; whatever those two bytes are, and even if they never come,
  // the chunk is delivered.
  char line_end[2];
  (void)co_await reader_.read_exact(line_end, sizeof line_end);
  co_return Result<std::string>(boost::system::in_place_value, std::move(data));
}

awaitable<Result<ResponseHead>> read_status_and_headers(BufferedReader& reader) {
  const auto too_long = [](const IoError& e) {
    return e.kind == IoError::Kind::too_long ? IoError{"response head " + e.text, e.kind} : e;
  };
  std::string line;
  auto got = co_await reader.read_line(line, max_line_bytes);
  if (!got) co_return too_long(got.error());

  const auto tokens = split_whitespace(line);
  if (tokens.empty()) co_return IoError{"missing protocol in status line"};
  if (tokens.size() < 2) co_return IoError{"missing status code"};
  const auto status = parse_u16_decimal(tokens[1]);
  if (!status.value) {
    co_return IoError{"invalid status code " + std::string(tokens[1]) + ": " +
                      std::string(number_error_text(status.error))};
  }

  ResponseHead head;
  head.status = *status.value;
  for (std::size_t lines = 0;; ++lines) {
    line.clear();
    got = co_await reader.read_line(line, max_line_bytes);
    if (!got) co_return too_long(got.error());
    if (*got == 0) break;
    const std::string_view content = trim_line_end(line);
    if (content.empty()) break;
    if (lines == max_head_lines) {
      co_return IoError{"response head has more than " + std::to_string(max_head_lines) +
                        " header lines"};
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(trim_whitespace(content.substr(0, colon)),
                              trim_whitespace(content.substr(colon + 1)));
  }
  co_return head;
}

const std::string* find_header(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (equals_ascii_nocase(name, lower_name)) return &value;
  }
  return nullptr;
}

}  // namespace kova::proxy
