#include "relays.hpp"

#include <exception>
#include <optional>

#include "stream.hpp"
#include "summary.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace kova::proxy {
namespace {

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

// Ends a runner exchange that takes too long: when the timer fires it shuts the socket down,
// which wakes whatever the exchange waits for, and marks the connection so that the exchange
// reports a time-out rather than what the shutdown looks like. The timer holds only a weak
// reference, so the connection still closes as soon as the exchange lets it go.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, const std::shared_ptr<Connection>& conn,
           std::chrono::milliseconds limit)
      : timer_(ex, limit) {
    timer_.async_wait([weak = std::weak_ptr<Connection>(conn)](const error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        c->timed_out.store(true);
        c->shut_down_both();
      }
    });
  }

 private:
  asio::steady_timer timer_;  // its destruction cancels the wait
};

// The runner's Content-Type goes out only if it is a valid header value: tab, visible ASCII,
// space and bytes from 0x80 up.
bool valid_header_value(std::string_view v) {
  for (const char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b != '\t' && (b < 0x20 || b == 0x7F)) return false;
  }
  return true;
}

// Why an answer of the runner cannot be passed on with its status, or nothing when it can. Each
// of these would let the runner's bytes frame the browser's connection: a 1xx status is interim,
// so a client reads on for the final answer, and 204 and 304 never carry a body, so a client reads
// any body as the next answer on the connection (a page for its next request, for instance). A
// status above 599 has no class a client knows.
std::optional<std::string> unrelayable(unsigned status, std::size_t body_bytes) {
  const std::string prefix = "invalid answer from the runner: status " + std::to_string(status);
  if (status >= 100 && status <= 199) return prefix + " is interim, not a final answer";
  if (status >= 600) return prefix + " is outside the HTTP statuses (100 to 599)";
  if ((status == 204 || status == 304) && body_bytes > 0) {
    return prefix + " cannot carry a body, and the runner sent one";
  }
  return std::nullopt;
}

// Sends `r`'s body in `coding` when that is worth it (see the bounds in relays.hpp).
void compress(http::Response& r, routes::Coding coding) {
  const std::size_t size = r.body.size();
  if (coding == routes::Coding::identity || size < min_compressed_answer_bytes ||
      size > max_compressed_answer_bytes) {
    return;
  }
  std::optional<std::string> encoded = routes::encode(r.body, coding, routes::Effort::fast);
  if (!encoded || encoded->size() >= size) return;  // already dense: the bytes as they are
  r.body = std::move(*encoded);
  r.headers.push_back({"Content-Encoding", coding == routes::Coding::brotli ? "br" : "gzip"});
  r.headers.push_back({"Vary", "Accept-Encoding"});
}

std::string unreachable(const std::string& socket_path, const std::string& reason) {
  return "runner unreachable at " + utf8_lossy(socket_path) + ": " + reason;
}

// A session id as the runner takes it: decimal digits for 1 to 4294967295.
std::optional<std::uint32_t> session_id_of(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void report_pump_failure(std::exception_ptr e) {
  report_exception("stream relay failed", e);
}

}  // namespace

awaitable<Result<PostAnswer>> http_post_uds(std::string_view socket_path, std::string_view path,
                                            std::string_view content_type, std::string_view body,
                                            const Limits& limits) {
  auto conn = co_await connect(socket_path);
  if (!conn) co_return conn.error();
  const std::shared_ptr<Connection> shared = conn->recv.shared();
  const auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, shared, limits.answer_time);

  const auto exchange = [&]() -> awaitable<Result<PostAnswer>> {
    const std::string request = post_request(path, content_type, body);
    auto written = co_await conn->send.write_all(request);
    if (!written) co_return written.error();
    BufferedReader reader(std::move(conn->recv));
    auto head = co_await read_status_and_headers(reader);
    if (!head) co_return head.error();
    PostAnswer answer;
    answer.status = head->status;
    const std::string* type = find_header(head->headers, "content-type");
    answer.content_type = type ? *type : "application/octet-stream";
    auto read = co_await reader.read_to_end(answer.body, limits.answer_bytes);
    if (!read) co_return read.error();
    co_return answer;
  };
  Result<PostAnswer> out = co_await exchange();
  if (shared->timed_out.load()) {
    co_return IoError{"no answer within " + describe(limits.answer_time), IoError::Kind::timed_out};
  }
  co_return out;
}

awaitable<http::Response> rpc_answer(std::string socket_path, std::string body,
                                     const Limits& limits, routes::Coding coding) {
  const std::string text = utf8_lossy(std::move(body));
  auto answer = co_await http_post_uds(socket_path, "/rpc", "application/json", text, limits);
  if (!answer) {
    const unsigned status = answer.error().kind == IoError::Kind::timed_out ? 504 : 502;
    co_return http::text_response(status, unreachable(socket_path, answer.error().text));
  }
  // Not a status at all: a server error that still shows the runner's body.
  if (answer->status < 100 || answer->status > 999) answer->status = 500;
  // Named before the branch: GCC 12 mishandles variables declared in the condition of an `if`
  // inside a coroutine.
  std::optional<std::string> refused = unrelayable(answer->status, answer->body.size());
  if (refused) co_return http::text_response(502, std::move(*refused));
  http::Response r;
  r.status = answer->status;
  r.headers.push_back({"Content-Type", valid_header_value(answer->content_type)
                                           ? std::move(answer->content_type)
                                           : std::string("application/octet-stream")});
  r.body = std::move(answer->body);
  compress(r, coding);
  co_return r;
}

awaitable<http::Response> summary_answer(std::string socket_path, std::string_view id,
                                         const Limits& limits) {
  const std::optional<std::uint32_t> session = session_id_of(id);
  if (!session) {
    co_return http::text_response(400, "invalid session id: a number from 1 to 4294967295 is due");
  }
  auto conn = co_await connect(socket_path);
  if (!conn) co_return http::text_response(502, unreachable(socket_path, conn.error().text));
  const std::shared_ptr<Connection> shared = conn->recv.shared();
  const auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, shared, limits.answer_time);

  // The exchange gives the route's answer, or the reason it could not read one.
  const auto exchange = [&]() -> awaitable<Result<http::Response>> {
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"session_result","params":{"session_id":)" +
        std::to_string(*session) + "}}";
    auto written = co_await conn->send.write_all(post_request("/rpc", "application/json", call));
    if (!written) co_return written.error();
    BufferedReader reader(std::move(conn->recv));
    auto head = co_await read_status_and_headers(reader);
    if (!head) co_return head.error();
    if (head->status < 200 || head->status > 299) {
      co_return http::text_response(
          502, "invalid answer from the runner: status " + std::to_string(head->status));
    }
    bool chunked = false;
    for (const auto& [name, value] : head->headers) {
      if (equals_ascii_nocase(name, "transfer-encoding")) {
        if (!equals_ascii_nocase(value, "chunked")) {
          co_return http::text_response(
              502, "invalid answer from the runner: transfer coding " + utf8_lossy(value));
        }
        chunked = true;
      }
    }
    // The answer is read a piece at a time and never held whole: a result carries the whole
    // output of the session.
    SummaryScanner scanner;
    ChunkDecoder chunks(reader);
    for (;;) {
      Result<std::string> piece{boost::system::in_place_value};
      if (chunked) {
        piece = co_await chunks.next();
      } else {
        piece = co_await reader.read_piece(BufferedReader::capacity);
      }
      if (!piece) co_return piece.error();
      if (piece->empty()) break;
      if (!scanner.feed(*piece)) break;
    }
    if (!scanner.finish()) {
      co_return http::text_response(502, "invalid answer from the runner: " + scanner.error());
    }
    http::Response r;
    r.status = 200;
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"Cache-Control", "no-store"});
    r.body = summary_json(scanner.outcome());
    co_return r;
  };
  Result<http::Response> out = co_await exchange();
  if (shared->timed_out.load()) {
    co_return http::text_response(
        504, unreachable(socket_path, "no answer within " + describe(limits.answer_time)));
  }
  if (!out) co_return http::text_response(502, unreachable(socket_path, out.error().text));
  co_return std::move(*out);
}

awaitable<http::Reply> sse_answer(std::string socket_path, std::string_view id,
                                  const Limits& limits) {
  const std::string runner_path = "/sse/session/" + percent_encode_segment(id);
  auto conn = co_await connect(socket_path);
  if (!conn) co_return http::text_response(502, unreachable(socket_path, conn.error().text));
  {
    const std::string request = get_request(runner_path);
    auto written = co_await conn->send.write_all(request);
    if (!written) {
      co_return http::text_response(502, "write to runner failed: " + written.error().text);
    }
  }
  BufferedReader reader(std::move(conn->recv));
  auto head = co_await read_status_and_headers(reader);
  if (!head) {
    co_return http::text_response(502, "upstream protocol error: " + head.error().text);
  }

  const auto ex = co_await asio::this_coro::executor;
  if (head->status < 200 || head->status > 299) {
    // A status that cannot be passed on whatever the body: answered at once, without waiting
    // for a body nobody will see.
    const bool is_status = head->status >= 100 && head->status <= 999;
    std::optional<std::string> refused = is_status ? unrelayable(head->status, 0) : std::nullopt;
    if (refused) co_return http::text_response(502, std::move(*refused));
    // A refusal: its body, as far as it can be read, becomes the answer's text.
    std::string body;
    {
      Deadline deadline(ex, reader.shared_connection(), limits.answer_time);
      (void)co_await reader.read_to_end(body, limits.answer_bytes);
    }
    if (body.size() > limits.answer_bytes) body.resize(limits.answer_bytes);
    if (!is_status) co_return http::text_response(502, utf8_lossy(std::move(body)));
    refused = unrelayable(head->status, body.size());
    if (refused) co_return http::text_response(502, std::move(*refused));
    co_return http::text_response(head->status, utf8_lossy(std::move(body)));
  }

  bool chunked = false;
  for (const auto& [name, value] : head->headers) {
    if (equals_ascii_nocase(name, "transfer-encoding") && equals_ascii_nocase(value, "chunked")) {
      chunked = true;
    }
  }
  auto state = std::make_shared<StreamState>(ex, reader.shared_connection());
  auto body = std::make_unique<ChannelBody>(state);
  BodySender tx(std::move(state));
  asio::co_spawn(ex,
                 chunked ? pipe_chunked(std::move(reader), std::move(tx))
                         : pipe_raw(std::move(reader), std::move(tx)),
                 report_pump_failure);

  http::Streaming s;
  s.status = 200;
  s.headers = {{"Content-Type", "text/event-stream"},
               {"Cache-Control", "no-cache"},
               {"Connection", "keep-alive"}};
  s.body = std::move(body);
  co_return std::move(s);  // the sending half goes with this frame: the runner sees end of input
}

}  // namespace kova::proxy
