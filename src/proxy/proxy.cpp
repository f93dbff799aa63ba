#include "proxy.hpp"

#include "relays.hpp"
#include "sockets.hpp"

namespace kova::proxy {

http::Router router() {
  http::Router r;
  r.route(bhttp::verb::post, "/rpc", rpc_proxy, true);
  r.route(bhttp::verb::get, "/sse/session/{id}", sse_proxy);
  return r;
}

awaitable<http::Reply> rpc_proxy(http::Request& request) {
  co_return co_await rpc_answer(sockets::runner_rpc_socket(), std::move(request.body));
}

awaitable<http::Reply> sse_proxy(http::Request& request) {
  co_return co_await sse_answer(sockets::runner_rpc_socket(), request.param);
}

}  // namespace kova::proxy
