// How long the service's own per-request work takes for the benchmark's plain requests, without
// any socket: Beast's parser over the head exactly as h2load sends it, the route table's match,
// the access checks and the handler's prepared answer. bench/run's floor lines show what the
// system calls cost; this is the part a faster way of asking the kernel cannot remove.
//
// Usage: request_bench [ROUNDS]   prints nanoseconds per request for each target, best of ROUNDS
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http.hpp"
#include "routes.hpp"

namespace {

using namespace kova;

// The work for one request up to the bytes to send; gives the status so nothing is optimised away.
unsigned answer_one(const http::Router& router, const std::string& bytes, asio::io_context& io) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  error_code ec;
  parser.put(asio::buffer(bytes), ec);
  if (ec || !parser.is_header_done()) std::abort();
  auto& head = parser.get();
  http::Router::Match m = router.match(head.method(), head.target());
  if (m.kind != http::Router::Match::Kind::found) std::abort();
  if (auto refused = http::refuse(router.policy(), m.access, head)) return refused->status;
  http::Request req{head.method(), head, {}, std::move(m.param), head.version(), {}};
  unsigned status = 0;
  // The handlers are coroutines that answer at once; run one to its end.
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        http::Reply reply;
        if (m.now) {
          reply = (*m.now)(req);
        } else {
          reply = co_await (*m.handler)(req);
        }
        status = std::get<http::Response>(reply).status;
      },
      asio::detached);
  io.run();
  io.restart();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const http::Router router = routes::router();
  asio::io_context io(1);
  const char* targets[] = {"/health", "/", "/static/css/bootstrap.min.css"};
  for (const char* target : targets) {
    const std::string bytes = std::string("GET ") + target +
                              " HTTP/1.1\r\nHost: localhost\r\nuser-agent: h2load "
                              "nghttp2/1.52.0\r\n\r\n";
    constexpr int n = 200000;
    double best = 1e9;
    unsigned sum = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) sum += answer_one(router, bytes, io);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / n);
    }
    std::printf("%-32s %7.0f ns per request (best of %d rounds of %d; status sum %u)\n", target,
                best, rounds, n, sum);
  }
}
