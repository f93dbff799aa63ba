// Test harness for the runner client: socket pairs for byte-exact feeding and helpers that
// drive coroutines to completion; the scripted fake runner comes from the shared test support.
#pragma once

#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.hpp"
#include "fake_runner.hpp"
#include "http.hpp"

namespace kova::proxy::test {

using namespace std::chrono_literals;

// The fake runner and its blocking helpers are the shared ones.
using kova::test::FakeRunner;
using kova::test::read_request;
using kova::test::wait_eof;
using kova::test::wait_readable;
using kova::test::write_all;

// ---- driving coroutines ----

// Runs `task` on `ioc` until it completes (other tasks may go on afterwards).
template <class T>
T run(asio::io_context& ioc, awaitable<T> task, std::chrono::milliseconds timeout = 10s) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  const auto until = std::chrono::steady_clock::now() + timeout;
  ioc.restart();
  while (!done && std::chrono::steady_clock::now() < until) ioc.run_one_for(50ms);
  if (error) std::rethrow_exception(error);
  if (!done) throw std::runtime_error("task did not complete in time");
  return std::move(*out);
}

// Runs `ioc` until it has no work left; false if work remains after `timeout`.
inline bool runs_dry(asio::io_context& ioc, std::chrono::milliseconds timeout = 5s) {
  ioc.restart();
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    ioc.run_one_for(50ms);
    if (ioc.stopped()) return true;
  }
  return false;
}

// What a browser receives from a streamed body: the batches of pieces and how it ended.
struct Received {
  std::string bytes;
  std::vector<std::string> pieces;
  bool aborted = false;
};

inline Received drain(asio::io_context& ioc, http::BodyStream& body) {
  Received r;
  for (;;) {
    std::vector<std::string> batch;
    const error_code ec = run(ioc, body.next(batch));
    if (ec) {
      r.aborted = true;
      return r;
    }
    if (batch.empty()) return r;
    for (auto& p : batch) {
      r.bytes += p;
      r.pieces.push_back(std::move(p));
    }
  }
}

// A connected pair: the client's split connection and the raw fd of the runner's end.
struct Pair {
  Split client;
  int peer = -1;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
};

inline std::unique_ptr<Pair> make_pair(asio::io_context& ioc) {
  unix_socket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  auto p = std::make_unique<Pair>();
  p->peer = b.release();
  p->client = split_connection(std::move(a));
  return p;
}

}  // namespace kova::proxy::test
