// The HTTP/1.1 server side: the route table, what handlers receive and give back, and the
// serving loop that runs a route table on a Unix-socket listener.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "access.hpp"
#include "net.hpp"

namespace kova::http {

// Largest request body a route that collects bodies accepts.
inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// What a handler gets: the request head, the collected body (routes that collect one) and
// the route's single capture ({id} or {*path}), already percent-decoded and valid UTF-8.
struct Request {
  bhttp::verb method;
  const bhttp::fields& headers;
  std::string body;
  std::string param;
  unsigned version;        // 10 or 11
  std::string_view query;  // the target's text after "?" (empty without one)
};

struct Header {
  std::string_view name;
  std::string value;
};

struct Prepared;

// A complete answer. The body is either owned text or bytes that live for the whole
// process (the embedded files); `static_body` is used when `body` is empty.
struct Response {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  std::string_view static_body;
  // When set, `static_body`'s bytes also lie at `file_offset` in the file `file_fd`; a large
  // body is then sent from there with sendfile. The descriptor must outlive the process's
  // connections.
  int file_fd = -1;
  std::uint64_t file_offset = 0;

  // When set, the whole answer was made beforehand (see Prepared) and the fields above only
  // mirror it for callers that read them.
  const Prepared* prepared = nullptr;

  std::string_view payload() const { return body.empty() ? std::string_view(static_body) : body; }
};

// An answer made once, at start-up, for a body that lives as long as the process. Serving it is
// one gathered write of the parts below with the current Date value in the middle: no head is
// built and nothing is allocated per request.
struct Prepared {
  unsigned status = 200;
  std::string head;        // status line and fields, ending in "Date: "
  std::string rest_open;   // the head's end after the Date value when the connection stays open
  std::string rest_close;  // the same, announcing that it closes
  std::string_view body;
  int file_fd = -1;
  std::uint64_t file_offset = 0;

  // Made from `r`, whose body must be `static_body` (bytes that live for the process).
  static Prepared of(const Response& r);
  // The answer a handler returns to have this one sent.
  Response response() const;
};

// The Date header's value for `t`: "Sun, 06 Nov 1994 08:49:37 GMT".
void format_http_date(std::time_t t, std::array<char, 29>& out);
// The value for the current second, formatted once per second on each thread.
std::string_view http_date_now();

// A plain-text answer with "Content-Type: text/plain; charset=utf-8".
Response text_response(unsigned status, std::string body);

// The source of a streamed body. `next` waits until at least one piece is ready and appends
// every piece that is ready to `out` (so that queued pieces go out in one gathered write).
// It returns an empty error code with nothing appended at the normal end, and an error to
// abort the response: the client then sees a broken connection, not a clean end.
// The server destroys the source as soon as it stops pulling (client gone, HEAD request).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual awaitable<error_code> next(std::vector<std::string>& out) = 0;
};

// An answer whose body arrives over time; written as HTTP/1.1 chunks, one chunk per piece,
// each flushed at once.
struct Streaming {
  unsigned status = 200;
  std::vector<Header> headers;
  std::unique_ptr<BodyStream> body;
};

using Reply = std::variant<Response, Streaming>;
using Handler = std::function<awaitable<Reply>(Request&)>;
// A handler that answers at once, without waiting for anything. The server calls it directly,
// without a coroutine of its own, which is most of what serving such a request costs besides
// the system calls.
using ImmediateHandler = std::function<Reply(Request&)>;

// The route table: method, path pattern, handler. Patterns are literal segments plus at most
// one capture at the end: "{name}" (one segment) or "{*name}" (the rest of the path).
class Router {
 public:
  // `collect_body`: read the request body (up to max_body_bytes) before the handler runs.
  // `access`: the checks a request passes before the handler runs (access.hpp).
  Router& route(bhttp::verb method, std::string pattern, Handler handler, bool collect_body = false,
                Access access = Access::same_origin);
  Router& route(bhttp::verb method, std::string pattern, ImmediateHandler handler,
                bool collect_body = false, Access access = Access::same_origin);
  // Adds every route of `other`.
  Router& merge(Router other);
  // The host names, origins and token the routes are guarded with.
  Router& guard(AccessPolicy policy);
  const AccessPolicy& policy() const { return policy_; }

  // Outcome of matching a path and method.
  struct Match {
    enum class Kind { found, not_found, method_not_allowed, bad_param } kind = Kind::not_found;
    const Handler* handler = nullptr;  // one of these two when found
    const ImmediateHandler* now = nullptr;
    bool collect_body = false;
    Access access = Access::same_origin;
    bool head = false;       // HEAD served by a GET route
    std::string param;       // decoded capture
    std::string allow;       // for method_not_allowed
    std::string param_name;  // for bad_param
  };
  Match match(bhttp::verb method, std::string_view path) const;
  // The answer to a request that matched no route (`m.kind` other than found): 404, 405 with
  // the Allow list, or 400 naming the capture that is not valid UTF-8.
  static Response unmatched(const Match& m);

 private:
  struct Route {
    bhttp::verb method;
    std::string pattern;
    Handler handler;
    ImmediateHandler now;
    bool collect_body;
    Access access;
  };
  std::vector<Route> routes_;
  AccessPolicy policy_;
};

// Percent-decodes `in` into bytes; malformed escapes stay as they are.
std::string percent_decode(std::string_view in);

// The URL prefix announced by the reverse proxy in X-Forwarded-Prefix (nullptr when absent):
// empty, or starting with "/" and never ending with "/".
std::string base_path_from_header(const std::string_view* header);

// Serves requests on one connection until the client closes it or an error ends it.
awaitable<void> serve_connection(unix_socket socket, const Router& router);

// Accepts connections forever, one task per connection. A connection-level accept error retries
// at once; any other error waits one second first. Returns only if the acceptor stops working.
// Connections are handed to `workers` in turn; each worker must run one handler at a time (an
// io_context run by a single thread, or a strand). With no workers, every connection gets a
// strand of the acceptor's io_context.
awaitable<error_code> serve(unix_acceptor& acceptor, const Router& router,
                            std::vector<asio::any_io_executor> workers = {});

}  // namespace kova::http
