// The proxy group of the route table: the browser's JSON-RPC calls and live output streams,
// relayed to the runner's Unix socket.
#pragma once

#include "http.hpp"

namespace kova::proxy {

// POST /rpc (body collected) -> rpc_proxy, GET /sse/session/{id} -> sse_proxy,
// GET /session-summary/{id} -> summary_proxy.
http::Router router();

// Forwards the body to the runner's /rpc and answers with the runner's answer.
awaitable<http::Reply> rpc_proxy(http::Request& request);
// The result in brief of the session named by the {id} capture (what a banner and the line
// numbering need), without its outputs.
awaitable<http::Reply> summary_proxy(http::Request& request);
// Streams the runner's event stream for the session named by the {id} capture.
awaitable<http::Reply> sse_proxy(http::Request& request);

}  // namespace kova::proxy
