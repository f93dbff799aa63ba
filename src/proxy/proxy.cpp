/*
 * Builds the proxy's route table and its three handlers; each handler looks up the runner's socket
 * path and passes the request to a relay, which answers or streams on its behalf.
 */
#include "proxy.hpp"

#include "relays.hpp"
#include "sockets.hpp"

namespace kova::proxy {

http::Router router() {
  http::Router r;
  // All read or change runner state: only the dashboard's own pages may call them.
  r.route(bhttp::verb::post, "/rpc", rpc_proxy, true, http::Access::same_origin);
  r.route(bhttp::verb::get, "/sse/session/{id}", sse_proxy, false, http::Access::same_origin);
  r.route(bhttp::verb::get, "/session-summary/{id}", summary_proxy, false,
          http::Access::same_origin);
  return r;
}

awaitable<http::Reply> rpc_proxy(http::Request& request) {
  std::string path = sockets::runner_rpc_socket();
  const routes::Coding coding = routes::choose_coding(request.headers, true, true);
  // The empty braces give default Limits; compress() uses the chosen coding only for answers
  // within its size bounds that shrink.
  co_return co_await rpc_answer(std::move(path), std::move(request.body), {}, coding);
}

awaitable<http::Reply> sse_proxy(http::Request& request) {
  std::string path = sockets::runner_rpc_socket();
  // The {id} capture goes on unchecked; sse_answer percent-encodes it into the runner's path.
  co_return co_await sse_answer(std::move(path), request.param);
}

awaitable<http::Reply> summary_proxy(http::Request& request) {
  std::string path = sockets::runner_rpc_socket();
  // summary_answer answers 400 for ids outside 1 to 4294967295 before connecting.
  co_return co_await summary_answer(std::move(path), request.param);
}

}  // namespace kova::proxy
