// The runner's response head as the relays read it: any bytes, then end of stream.
#include <cstdint>
#include <string>

#include "client.hpp"

using namespace kova;

namespace {
// Reads one head with the relays' reader and traps if the parsed result has more lines than
// max_head_lines, or a header name or value that begins or ends with a space; a head that does not
// parse is simply dropped.
awaitable<void> parse(unix_socket socket) {
  proxy::Split halves = proxy::split_connection(std::move(socket));
  proxy::BufferedReader reader(std::move(halves.recv));
  auto head = co_await proxy::read_status_and_headers(reader);
  if (head) {
    if (head->headers.size() > proxy::max_head_lines) __builtin_trap();
    for (const auto& [name, value] : head->headers) {
      if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
      if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
    }
    (void)proxy::find_header(head->headers, "content-type");
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  unix_socket ours(io), runner(io);
  asio::local::connect_pair(ours, runner);
  // All input is written before parsing starts, and the shutdown makes end of stream follow the
  // last byte.
  asio::write(runner, asio::buffer(data, size));
  runner.shutdown(unix_socket::shutdown_send);
  asio::co_spawn(io, parse(std::move(ours)), asio::detached);
  io.run();
  return 0;
}
