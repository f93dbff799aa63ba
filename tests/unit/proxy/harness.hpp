// Test harness for the runner client: a scripted fake runner on a temporary Unix socket, socket
// pairs for byte-exact feeding, and helpers that drive coroutines to completion.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "http.hpp"

namespace kova::proxy::test {

using namespace std::chrono_literals;

// ---- blocking helpers for the runner's side of a socket ----

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the other side is gone; the test checks what arrived
    bytes.remove_prefix(std::size_t(n));
  }
}

// Waits up to `timeout` for the fd to become readable; false on time-out.
inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) > 0;
}

// Reads one request: the head up to the blank line and, if it names a Content-Length, that many
// body bytes. Gives what arrived if the client stops early.
inline std::string read_request(int fd, std::chrono::milliseconds timeout = 5s) {
  std::string got;
  char buf[65536];
  std::size_t need = std::string::npos;
  while (got.size() < need) {
    if (!wait_readable(fd, timeout)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
    const auto end = got.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      need = end + 4;
      const auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) need += std::stoul(got.substr(cl + 16));
    }
  }
  return got;
}

// Reads until end of stream or error; true if that happened within `timeout`.
inline bool wait_eof(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) return false;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// ---- the fake runner ----

// Listens on a fresh temporary socket and plays `play` on each accepted connection, each in its
// own thread. The connection is closed when `play` returns.
class FakeRunner {
 public:
  using Play = std::function<void(int fd)>;

  explicit FakeRunner(Play play, int connections = 1, std::string path = {})
      : play_(std::move(play)) {
    char tmpl[] = "/tmp/kova-proxy-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = path.empty() ? dir_ + "/rpc.sock" : path;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 256) != 0) {
      throw std::runtime_error("bind " + path_);
    }
    acceptor_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        if (!wait_readable(listener_, 20s)) break;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        accepted_.fetch_add(1);
        workers_.emplace_back([this, fd] {
          play_(fd);
          ::close(fd);
        });
      }
    });
  }
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  ~FakeRunner() {
    join();
    ::close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Waits until every expected connection was accepted and played.
  void join() {
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  int accepted() const { return accepted_.load(); }

 private:
  Play play_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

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
