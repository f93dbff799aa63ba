// The chunked decoder of the stream relay: any bytes as a chunked body, drained like a browser.
#include <cstdint>
#include <memory>
#include <string>

#include "client.hpp"
#include "stream.hpp"

using namespace kova;

namespace {
// Chunk data can never outgrow the bytes it came in, and no chunk is empty or over the bound.
awaitable<void> drain(std::unique_ptr<proxy::ChannelBody> body, std::size_t input_size) {
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (;;) {
    pieces.clear();
    if (co_await body->next(pieces)) break;
    if (pieces.empty()) break;
    for (auto& p : pieces) {
      if (p.empty() || p.size() > proxy::max_chunk_bytes) __builtin_trap();
      total += p.size();
    }
  }
  if (total > input_size) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  unix_socket ours(io), runner(io);
  asio::local::connect_pair(ours, runner);
  asio::write(runner, asio::buffer(data, size));
  runner.shutdown(unix_socket::shutdown_send);
  proxy::Split halves = proxy::split_connection(std::move(ours));
  auto state = std::make_shared<proxy::StreamState>(io.get_executor(), halves.recv.shared());
  proxy::BufferedReader reader(std::move(halves.recv));
  asio::co_spawn(io, proxy::pipe_chunked(std::move(reader), proxy::BodySender(state)),
                 asio::detached);
  asio::co_spawn(io, drain(std::make_unique<proxy::ChannelBody>(state), size), asio::detached);
  io.run();
  return 0;
}
