// Whole requests through the server's connection handling: the input is what a client sends
// on one connection (any number of pipelined requests), then it closes its side.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http.hpp"
#include "proxy.hpp"
#include "routes.hpp"

using namespace kova;

namespace {
const http::Router& app() {
  static const http::Router router = [] {
    // The relays find no runner here: they answer 502 at once.
    setenv("KOVA_SOCKET_DIR", "/nonexistent-kova-fuzz", 1);
    http::Router r = routes::router();
    r.merge(proxy::router());
    return r;
  }();
  return router;
}

awaitable<void> client(unix_socket socket, std::string input) {
  co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  error_code ec;
  socket.shutdown(unix_socket::shutdown_send, ec);
  std::array<char, 65536> sink;
  for (;;) {
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  unix_socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  std::string input(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io, http::serve_connection(std::move(server), app()), asio::detached);
  asio::co_spawn(io, client(std::move(peer), std::move(input)), asio::detached);
  io.run();
  return 0;
}
