#include <sys/sendfile.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>

#include "http.hpp"
#include "idle.hpp"
#include "try_io.hpp"

namespace kova::http {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Largest request head (request line and header fields) the server reads.
constexpr std::uint32_t max_head_bytes = 16 * 1024;
// Bytes a client may send while one of its responses is still streaming (it should send none);
// more than this ends the connection instead of being held.
constexpr std::size_t max_pending_while_streaming = 64 * 1024;
// File bodies from this size on go out with sendfile; below it one gathered write of head and
// body is cheaper than two calls.
constexpr std::size_t min_sendfile_bytes = 32 * 1024;
// Queued stream pieces up to this many bytes in all are copied into one buffer and written at once.
constexpr std::size_t max_joined_chunks_bytes = 32 * 1024;

// How long a request may take to arrive: its head counted from its first byte, its body from
// the end of the head. Both are totals, not reset by each byte that comes in, so that a client
// trickling a byte now and then (slowloris) holds its descriptor no longer than this. nginx's
// client_header_timeout and client_body_timeout default to 60 s, but between two reads. Here
// the clients are nginx in front, which passes a head on at once and collects a whole body before
// it forwards it, and local tools: a whole request arrives in well under a millisecond, even on
// a loaded machine. Ten seconds for a head of at most 16 KiB and thirty for a body of at most
// 2 MiB leave ample room for a slow client typed at by hand or a loaded machine, and are still
// short next to how long a stalled client could otherwise hold a descriptor.
// KOVA_UI_HEAD_TIMEOUT_MS and KOVA_UI_BODY_TIMEOUT_MS change them (1 ms to 1 h).
constexpr std::chrono::milliseconds default_head_timeout{10'000};
constexpr std::chrono::milliseconds default_body_timeout{30'000};
constexpr std::chrono::milliseconds max_timeout{3'600'000};

// Connections closed to make room that may still hold their descriptors while more are
// accepted: well inside the descriptors kept in reserve (at least 64, see idle.cpp).
constexpr std::size_t max_closing_connections = 32;

struct Deadlines {
  std::chrono::milliseconds head = default_head_timeout;
  std::chrono::milliseconds body = default_body_timeout;
};

// A deadline in the environment that cannot be used; the value is one more than the variable's
// place in deadline_variables (an error code of 0 would mean success).
constexpr const char* deadline_variables[] = {"KOVA_UI_HEAD_TIMEOUT_MS", "KOVA_UI_BODY_TIMEOUT_MS"};

class DeadlineSettingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kova.deadline_setting"; }
  std::string message(int ev) const override {
    const char* variable = ev >= 1 && ev <= 2 ? deadline_variables[ev - 1] : "deadline";
    return std::string(variable) + " must be a whole number of milliseconds from 1 to " +
           std::to_string(max_timeout.count());
  }
};

const DeadlineSettingCategory deadline_setting_category;

// The deadlines, from the environment where set there.
error_code read_deadlines(Deadlines& out) {
  std::chrono::milliseconds* fields[] = {&out.head, &out.body};
  for (int i = 0; i < 2; ++i) {
    const char* set = std::getenv(deadline_variables[i]);
    if (!set || !*set) continue;  // unset or empty: the default
    const std::string_view text(set);
    long long ms = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (err != std::errc{} || end != text.data() + text.size() || ms < 1 ||
        ms > max_timeout.count()) {
      return error_code(i + 1, deadline_setting_category);
    }
    *fields[i] = std::chrono::milliseconds(ms);
  }
  return {};
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// One connection and what serving it keeps from one request to the next.
struct Connection {
  Connection(unix_socket s, std::unique_ptr<ConnectionRegistry::Entry> e, Deadlines d)
      : socket(std::move(s)), entry_place(std::move(e)), entry(*entry_place), deadlines(d) {}
  unix_socket socket;
  beast::flat_buffer buffer{max_head_bytes + 4096};
  // Made where the connection was accepted, so that it counted, and made room, before the next
  // accept: otherwise a burst of connections could be accepted faster than the tasks that
  // close the ones making room start, and run the process out of descriptors.
  std::unique_ptr<ConnectionRegistry::Entry> entry_place;
  ConnectionRegistry::Entry& entry;
  Deadlines deadlines;
  // Made when a request first has to wait for more of its bytes; most requests arrive whole.
  std::optional<asio::steady_timer> timer;
};

// Sends what fits of `buffers` now, without waiting: an answer nearly always fits the socket's
// buffer, and then nothing goes through the scheduler at all. Gives the number of bytes sent;
// a full socket is no error.
template <class Buffers>
std::size_t send_now(unix_socket& socket, const Buffers& buffers, error_code& ec) {
  const std::size_t done = net::try_send(socket, buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return done;
}

// Writes the bytes of `buffers` after the first `done`, waiting for room as needed. What is left
// is offered whole to the reactor (async_write's own completion conditions would hand the socket
// at most 64 KiB per system call).
template <class Buffers>
awaitable<error_code> write_rest(unix_socket& socket, const Buffers& buffers, std::size_t done) {
  const std::size_t total = asio::buffer_size(buffers);
  std::vector<asio::const_buffer> rest;
  std::size_t skip = done;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  const std::size_t left = total - done;
  const auto all_left = [left](const error_code& e, std::size_t w) -> std::size_t {
    return e ? 0 : left - w;
  };
  auto [wec, n] = co_await asio::async_write(socket, rest, all_left, as_tuple);
  co_return wec;
}

// Writes every byte of `buffers`, the first attempt at once.
template <class Buffers>
awaitable<error_code> write_all(unix_socket& socket, const Buffers& buffers) {
  error_code ec;
  const std::size_t done = send_now(socket, buffers, ec);
  if (ec || done == asio::buffer_size(buffers)) co_return ec;
  co_return co_await write_rest(socket, buffers, done);
}

// Feeds the parser until it holds the head (`whole` false) or the whole message, parsing what is
// already buffered before reading more. Beast's own read operations do the same, but complete
// through the scheduler even when the buffer held everything; here that costs nothing. Errors are
// Beast's: end_of_stream when the client closed between requests, partial_message when it closed
// inside one, header_limit, body_limit and the parser's own; timed_out when the head or body did
// not arrive within its deadline.
//
// Before the first byte of a head the connection waits without a deadline (the caller has let it
// be closed for room meanwhile); once the message has begun, each wait for more of it runs
// against the deadline, and the connection may be closed for room once no idle one is left.
awaitable<error_code> read_message(Connection& c, Parser& parser, bool whole) {
  const auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  bool begun = whole || c.buffer.size() > 0;
  bool deadline_set = false;
  for (;;) {
    while (c.buffer.size() > 0 && !finished()) {
      error_code ec;
      const std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (finished()) co_return error_code{};
    const std::size_t room = c.buffer.max_size() - c.buffer.size();
    if (room == 0) co_return bhttp::error::buffer_overflow;
    const auto into = c.buffer.prepare(beast::read_size(c.buffer, 65536));
    error_code ec;
    std::size_t n = 0;
    if (!begun) {
      std::tie(ec, n) = co_await c.socket.async_read_some(into, as_tuple);
    } else {
      if (!deadline_set) {
        deadline_set = true;
        c.entry.arriving();
        if (!c.timer) c.timer.emplace(c.socket.get_executor());
        c.timer->expires_after(whole ? c.deadlines.body : c.deadlines.head);
      }
      auto got =
          co_await (c.socket.async_read_some(into, as_tuple) || c.timer->async_wait(as_tuple));
      if (got.index() == 1) co_return asio::error::timed_out;
      std::tie(ec, n) = std::get<0>(got);
    }
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code at_end;
      parser.put_eof(at_end);
      if (at_end) co_return at_end;
      co_return finished() ? error_code{} : error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
    c.buffer.commit(n);
    if (!begun) {
      begun = true;
      c.entry.busy();
    }
  }
}

// Sends `count` bytes at `offset` of `fd` with sendfile, which hands the file's cached pages to
// the socket instead of copying them through a user buffer, waiting for room when it is full
// (the socket is non-blocking from its accept on).
awaitable<error_code> send_file(unix_socket& socket, int fd, std::uint64_t offset,
                                std::size_t count) {
  auto at = static_cast<off_t>(offset);
  while (count > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, count);
    if (n > 0) {
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket.async_wait(unix_socket::wait_write, as_tuple);
      if (ec) co_return ec;
      continue;
    }
    // 0: the file ended early, which a file that lives as long as the process never does.
    co_return n == 0 ? error_code(asio::error::eof)
                     : error_code(errno, boost::system::system_category());
  }
  co_return error_code{};
}

void append_number(std::string& out, std::size_t n) {
  std::array<char, 20> digits;
  const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  out.append(digits.data(), res.ptr);
}

// Sent with every answer: browsers must not guess a type other than the one given (a relayed
// body read as script or markup), and no URL of the dashboard leaks to other sites.
constexpr std::string_view baseline_headers =
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

// The status line and the given header fields, up to the Date field's value, with room
// reserved for the few fields the server adds, so that the head is built in one allocation.
std::string head_until_date(unsigned status, const std::vector<Header>& headers) {
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::size_t size = 128 + reason.size() +
                     baseline_headers.size();  // status line, Date, Content-Length, Connection
  for (const auto& h : headers) size += h.name.size() + h.value.size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/1.1 ";
  append_number(head, status);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& h : headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += baseline_headers;
  head += "Date: ";
  return head;
}

// Appends the head's end after the Date value: the body's length (a 304 has no body and must
// not announce the length of one), the close when the connection ends, and the blank line.
void append_head_end(std::string& out, unsigned status, std::size_t body_size, bool close) {
  out += "\r\n";
  if (status != 304) {
    out += "Content-Length: ";
    append_number(out, body_size);
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
}

// A complete response laid out for sending: the head in up to three parts (a prepared one's
// head, the Date value and the head's end; or one built for this answer) and the body, all in one
// gathered write, except that a large body lying in a file goes after the head with sendfile.
// The body is left out for HEAD. The parts point into the object: it stays where it was made.
class Outgoing {
 public:
  Outgoing(const Response& r, bool head_only, bool close) {
    std::string_view body;
    if (const Prepared* p = r.prepared) {
      parts_[0] = asio::buffer(p->head);
      parts_[1] = asio::buffer(http_date_now());
      parts_[2] = asio::buffer(close ? p->rest_close : p->rest_open);
      body = p->body;
      file_fd_ = p->file_fd;
      file_offset_ = p->file_offset;
    } else {
      body = r.payload();
      text_ = head_until_date(r.status, r.headers);
      text_ += http_date_now();
      append_head_end(text_, r.status, body.size(), close);
      parts_[0] = asio::buffer(text_);
      file_fd_ = r.file_fd;
      file_offset_ = r.file_offset;
    }
    if (head_only) {
      file_fd_ = -1;
    } else if (file_fd_ >= 0 && body.size() >= min_sendfile_bytes) {
      file_bytes_ = body.size();
    } else {
      parts_[3] = asio::buffer(body);
      file_fd_ = -1;
    }
  }
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // Sends what fits now; true when that was everything.
  bool send_now(unix_socket& socket, error_code& ec) {
    sent_ = kova::http::send_now(socket, parts_, ec);
    return !ec && sent_ == asio::buffer_size(parts_) && file_bytes_ == 0;
  }
  // Sends the rest, waiting for room as needed.
  awaitable<error_code> send_rest(unix_socket& socket) {
    if (sent_ < asio::buffer_size(parts_)) {
      if (const error_code ec = co_await write_rest(socket, parts_, sent_)) co_return ec;
    }
    if (file_bytes_ > 0) co_return co_await send_file(socket, file_fd_, file_offset_, file_bytes_);
    co_return error_code{};
  }

 private:
  std::string text_;  // a head built for this answer
  std::array<asio::const_buffer, 4> parts_;
  std::size_t sent_ = 0;
  int file_fd_ = -1;
  std::uint64_t file_offset_ = 0;
  std::size_t file_bytes_ = 0;  // sent from the file after the parts
};

// The size line that opens a chunk of `size` bytes ("1a\r\n"), written into `line`.
std::string_view chunk_size_line(std::array<char, 20>& line, std::size_t size) {
  auto res = std::to_chars(line.data(), line.data() + 16, size, 16);
  *res.ptr++ = '\r';
  *res.ptr++ = '\n';
  return {line.data(), static_cast<std::size_t>(res.ptr - line.data())};
}

// Frames pieces as HTTP/1.1 chunks (or passes them raw for HTTP/1.0 clients) and writes them
// in one system call where it can.
awaitable<error_code> write_pieces(unix_socket& socket, std::vector<std::string>& pieces,
                                   bool chunked) {
  std::vector<std::array<char, 20>> lines(chunked ? pieces.size() : 0);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size() * (chunked ? 3 : 1));
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;  // as a chunk it would end the body
    if (chunked) {
      const std::string_view size_line = chunk_size_line(lines[i], pieces[i].size());
      buffers.push_back(asio::buffer(size_line.data(), size_line.size()));
    }
    buffers.push_back(asio::buffer(pieces[i]));
    if (chunked) buffers.push_back(asio::buffer("\r\n", 2));
    total += pieces[i].size();
  }
  if (buffers.empty()) co_return error_code{};
  if (chunked && pieces.size() > 1 && total <= max_joined_chunks_bytes) {
    // Several small chunks: one contiguous buffer, so that they leave in one system call (a
    // gather list takes at most 16 buffers, five or so chunks, per call).
    std::string joined(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(joined), buffers);
    const asio::const_buffer one = asio::buffer(joined);
    co_return co_await write_all(socket, one);
  }
  co_return co_await write_all(socket, buffers);
}

// Outcome of relaying a streamed body.
enum class StreamEnd { complete, aborted, client_gone };

awaitable<StreamEnd> pump_body(unix_socket& socket, BodyStream& body, bool chunked) {
  std::vector<std::string> pieces;
  for (;;) {
    pieces.clear();
    error_code ec = co_await body.next(pieces);
    if (ec) co_return StreamEnd::aborted;
    if (pieces.empty()) break;
    if (co_await write_pieces(socket, pieces, chunked)) co_return StreamEnd::client_gone;
  }
  if (chunked) {
    const asio::const_buffer last = asio::buffer("0\r\n\r\n", 5);
    if (co_await write_all(socket, last)) co_return StreamEnd::client_gone;
  }
  co_return StreamEnd::complete;
}

// Completes when the client closes its side (or fails); bytes it sends meanwhile are kept
// for the requests that follow the stream.
awaitable<void> watch_client(unix_socket& socket, std::string& pending) {
  // Small: it lives in this coroutine's frame for as long as the stream is open, and a client
  // normally sends nothing here.
  std::array<char, 128> scratch;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), as_tuple);
    if (ec) co_return;
    pending.append(scratch.data(), n);
    if (pending.size() > max_pending_while_streaming) co_return;
  }
}

// Sends a streamed answer. Returns true when the connection may carry further requests.
awaitable<bool> write_streaming(unix_socket& socket, Streaming& s, bool head_only, unsigned version,
                                beast::flat_buffer& buffer) {
  bool chunked = version >= 11;
  std::string head = head_until_date(s.status, s.headers);
  head += http_date_now();
  head += "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  const asio::const_buffer head_bytes = asio::buffer(head);
  const error_code ec = co_await write_all(socket, head_bytes);
  if (ec || head_only) {
    s.body.reset();
    co_return !ec && chunked;
  }
  // The read buffer is not needed while the stream runs; give its memory back.
  std::string pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  buffer.shrink_to_fit();

  auto outcome = co_await (pump_body(socket, *s.body, chunked) || watch_client(socket, pending));
  s.body.reset();
  if (outcome.index() == 1 || std::get<0>(outcome) != StreamEnd::complete || !chunked) {
    co_return false;
  }
  if (pending.size() > max_pending_while_streaming) co_return false;
  auto dst = buffer.prepare(pending.size());
  asio::buffer_copy(dst, asio::buffer(pending));
  buffer.commit(pending.size());
  co_return true;
}

Response plain_status(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// Refuses framing that a proxy in front might read differently from us (request smuggling):
// Content-Length together with Transfer-Encoding, a Transfer-Encoding that does not end in
// chunked or comes with HTTP/1.0, repeated or malformed Content-Length, and control bytes in
// header values.
bool unambiguous_framing(const bhttp::request_header<>& head) {
  int lengths = 0, encodings = 0;
  std::string_view encoding;
  for (const auto& field : head) {
    std::string_view value = field.value();
    for (const char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    if (field.name() == bhttp::field::content_length) {
      ++lengths;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    } else if (field.name() == bhttp::field::transfer_encoding) {
      ++encodings;
      encoding = value;
    }
  }
  if (lengths > 1) return false;
  if (encodings == 0) return true;
  if (lengths > 0 || encodings > 1 || head.version() < 11) return false;
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t'))
    encoding.remove_suffix(1);
  auto comma = encoding.rfind(',');
  std::string_view last = comma == std::string_view::npos ? encoding : encoding.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  return beast::iequals(last, "chunked");
}

// What the session sends for one request.
struct Exchange {
  Reply reply;
  bool close = false;      // the connection ends after this answer
  bool head_only = false;  // HEAD: the head without the body
  unsigned version = 11;
};

// What a handler gets for the head in `parser` and the route `m` it matched.
Request request_for(Parser& parser, Router::Match& m) {
  auto& head = parser.get();
  const std::string_view target = head.target();
  const auto question = target.find('?');
  return Request{
      head.method(),
      head,
      m.collect_body ? std::move(head.body()) : std::string{},
      std::move(m.param),
      head.version(),
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)};
}

// A body nobody read: answer, then close rather than read it. HTTP/1.0 clients get one answer
// per connection (the answer is always HTTP/1.1 framed). HEAD gets the head only.
void finish(Exchange& out, Parser& parser) {
  auto& head = parser.get();
  out.close = out.close || !parser.is_done() || head.version() < 11 || !head.keep_alive();
  out.head_only = head.method() == bhttp::verb::head;
  out.version = head.version();
}

// Reads the body (if the route wants one) and runs the matched handler: the part of answering
// that may wait.
awaitable<Exchange> dispatch(Connection& c, Parser& parser, Router::Match& m) {
  if (m.collect_body) {
    error_code ec;
    if (parser.content_length() && *parser.content_length() > max_body_bytes) {
      ec = bhttp::error::body_limit;
    } else {
      parser.body_limit(max_body_bytes);
      ec = co_await read_message(c, parser, true);
      c.entry.busy();
    }
    if (ec == bhttp::error::body_limit) {
      co_return Exchange{
          text_response(413, "Failed to buffer the request body: length limit exceeded"), true};
    }
    if (ec == asio::error::timed_out) {
      co_return Exchange{text_response(408, "Failed to buffer the request body: timed out"), true};
    }
    if (ec) {
      co_return Exchange{text_response(400, "Failed to buffer the request body: " + ec.message()),
                         true};
    }
  }
  Request req = request_for(parser, m);
  if (m.now) co_return Exchange{(*m.now)(req)};
  // Awaited on its own line: GCC 12 destroys the reply too early when the co_await stands
  // inside the braces that build the Exchange.
  Reply reply = co_await (*m.handler)(req);
  co_return Exchange{std::move(reply)};
}

// The answer to the request whose head `parser` holds (or failed to read with `read_error`) when
// it needs no waiting: every refusal, and a route that answers at once with no body to read.
// Nothing when the route must read a body or wait for its handler; `m` then holds the route.
std::optional<Exchange> answer_now(Parser& parser, const Router& router, error_code read_error,
                                   Router::Match& m) {
  // The request did not arrive in time; what came of it cannot be trusted to frame anything that
  // follows, so the connection closes.
  if (read_error == asio::error::timed_out) {
    return Exchange{text_response(408, "Timed out reading the request head"), true};
  }
  if (read_error) {
    const bool too_large =
        read_error == bhttp::error::header_limit || read_error == bhttp::error::buffer_overflow;
    return Exchange{plain_status(too_large ? 431 : 400), true};
  }
  auto& head = parser.get();
  if (!unambiguous_framing(head)) return Exchange{plain_status(400), true};
  m = router.match(head.method(), head.target());
  std::optional<Exchange> out;
  if (m.kind != Router::Match::Kind::found) {
    out.emplace(Exchange{Router::unmatched(m)});
  } else if (std::optional<Response> refused = refuse(router.policy(), m.access, head)) {
    out.emplace(Exchange{std::move(*refused)});
  } else if (m.now && !m.collect_body) {
    Request req = request_for(parser, m);
    out.emplace(Exchange{(*m.now)(req)});
  } else {
    return std::nullopt;
  }
  finish(*out, parser);
  return out;
}

// Beast's end_of_stream and the socket's own errors: the client left, nothing to answer.
bool client_left(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

// Serves one connection. `entry` is its place in `registry` (kept alive here for it): while it
// waits for a request or for the rest of one, it may be closed to make room.
awaitable<void> serve_registered(unix_socket socket, const Router& router,
                                 std::shared_ptr<ConnectionRegistry> registry,
                                 std::unique_ptr<ConnectionRegistry::Entry> entry,
                                 Deadlines deadlines) {
  Connection c(std::move(socket), std::move(entry), deadlines);
  // Writes are tried at once and must never block the worker (see write_all).
  error_code mode;
  net::prepare_socket(c.socket, mode);
  if (mode) co_return;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(max_head_bytes);
    parser.body_limit(boost::none);  // checked per route once the head is known
    // Nothing of the next request has come in yet: until it does, the connection may be closed
    // for room, a kept one before a new one (which the entry starts as).
    if (!first && c.buffer.size() == 0) c.entry.idle();
    const error_code ec = co_await read_message(c, parser, false);
    c.entry.busy();
    if (client_left(ec)) break;
    // Answered without a coroutine of its own where nothing needs waiting for (the handlers
    // that answer at once), since that is most of what such a request costs besides its system
    // calls.
    Router::Match m;
    std::optional<Exchange> ex = answer_now(parser, router, ec, m);
    if (!ex) {
      Exchange waited = co_await dispatch(c, parser, m);
      finish(waited, parser);
      ex = std::move(waited);
    }
    bool more = !ex->close;
    if (auto* r = std::get_if<Response>(&ex->reply)) {
      // Sent here when it fits the socket's buffer, as it nearly always does.
      Outgoing out(*r, ex->head_only, ex->close);
      error_code wec;
      if (!out.send_now(c.socket, wec) && !wec) wec = co_await out.send_rest(c.socket);
      if (wec) more = false;
    } else {
      auto& s = std::get<Streaming>(ex->reply);
      const bool kept = co_await write_streaming(c.socket, s, ex->head_only, ex->version, c.buffer);
      if (!kept) more = false;
    }
    if (!more) break;
  }
  c.entry.leave();
  error_code ignored;
  c.socket.shutdown(unix_socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

}  // namespace

Prepared Prepared::of(const Response& r) {
  Prepared p;
  p.status = r.status;
  p.head = head_until_date(r.status, r.headers);
  p.body = r.static_body;
  append_head_end(p.rest_open, r.status, p.body.size(), false);
  append_head_end(p.rest_close, r.status, p.body.size(), true);
  p.file_fd = r.file_fd;
  p.file_offset = r.file_offset;
  return p;
}

Response Prepared::response() const {
  Response r;
  r.status = status;
  r.static_body = body;
  r.prepared = this;
  return r;
}

awaitable<void> serve_connection(unix_socket socket, const Router& router) {
  auto entry = std::make_unique<ConnectionRegistry::Entry>(nullptr, socket.native_handle());
  co_await serve_registered(std::move(socket), router, nullptr, std::move(entry), Deadlines{});
}

awaitable<error_code> serve(unix_acceptor& acceptor, const Router& router,
                            std::vector<asio::any_io_executor> workers) {
  auto& ctx = static_cast<asio::io_context&>(acceptor.get_executor().context());
  Deadlines deadlines;
  if (const error_code setting = read_deadlines(deadlines)) co_return setting;
  // Shared with every connection task, which may outlive this loop by a moment.
  auto registry = std::make_shared<ConnectionRegistry>(ConnectionRegistry::room_for_connections());
  asio::steady_timer backoff(acceptor.get_executor());
  std::size_t next = 0;
  for (;;) {
    // Connections closed to make room still hold their descriptors until their tasks run; a
    // burst of new ones waits for them rather than running the process out of descriptors
    // (which would pause accepting for a second).
    while (registry->closing() >= max_closing_connections) {
      backoff.expires_after(std::chrono::milliseconds(1));
      co_await backoff.async_wait(as_tuple);
    }
    // A connection and everything it starts stay on one worker, so its tasks never run in
    // parallel and never hand work to another thread. Without workers, each connection gets
    // its own strand of the acceptor's context.
    asio::any_io_executor target = workers.empty() ? asio::any_io_executor(asio::make_strand(ctx))
                                                   : workers[next++ % workers.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, as_tuple);
    if (!ec) {
      auto entry =
          std::make_unique<ConnectionRegistry::Entry>(registry.get(), socket.native_handle());
      asio::co_spawn(
          target,
          serve_registered(std::move(socket), router, registry, std::move(entry), deadlines),
          [](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              std::fprintf(stderr, "connection task failed: %s\n", ex.what());
            }
          });
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
        ec == asio::error::connection_reset) {
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
    backoff.expires_after(std::chrono::seconds(1));
    co_await backoff.async_wait(as_tuple);
  }
}

}  // namespace kova::http
