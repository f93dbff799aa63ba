/*
 * A scripted peer on a Unix socket. listen() binds and starts an acceptor thread, and accept_loop
 * hands each accepted descriptor to play_ on a thread of its own. The open descriptors sit in fds_
 * under mutex_, so the destructor can shut them down and wake scripts blocked in reads. conns_ is
 * touched only by the acceptor thread, and by join() and the destructor after that thread has been
 * joined. The free functions are the blocking helpers scripts use.
 */
#include "fake_runner.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kova::test {

FakeRunner::FakeRunner(Play play, int connections, fs::path socket)
    : play_(std::move(play)), limit_(connections) {
  // own_dir_ keeps the temporary directory, and so the socket path, alive as long as the runner.
  if (socket.empty()) socket = own_dir_.emplace() / "rpc.sock";
  path_ = socket.string();
  listen();
}

FakeRunner::FakeRunner(fs::path socket, Script script) : path_(socket.string()), limit_(-1) {
  // The script is wrapped in a Play that reads the request head first; a connection closed before
  // a complete head never reaches the script.
  play_ = [this, script = std::move(script)](int fd) {
    const std::string head = read_head(fd);
    if (head.find("\r\n\r\n") != std::string::npos) script(fd, head, stopping_);
  };
  listen();
}

void FakeRunner::listen() {
  const fs::path path(path_);
  fs::create_directories(path.parent_path());
  // A leftover socket file at the path would make bind fail with the address in use, so it is
  // removed first.
  fs::remove(path);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy never writes the last byte of the zeroed address, so an over-long path is cut short
  // but stays terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error("fake runner cannot listen at " + path_);
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRunner::~FakeRunner() {
  // A limited runner first waits for its expected connections to be accepted and played; an
  // unlimited one goes straight to stopping.
  if (limit_ >= 0) join();
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting the descriptors down makes scripts blocked in recv or send return, so the joins in
    // reap(true) can finish.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  reap(true);
  ::close(listen_fd_);
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void FakeRunner::join() {
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
}

void FakeRunner::reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all || it->done.load()) {
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeRunner::accept_loop() {
  auto last = std::chrono::steady_clock::now();
  // Polling with a 50 ms time-out instead of blocking in accept lets the loop notice stopping_ and
  // reap finished connections between arrivals.
  while (!stopping_.load() && (limit_ < 0 || accepted_.load() < limit_)) {
    reap(false);
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      // A runner waiting for a set number of connections gives up on one that never comes.
      if (limit_ >= 0 && std::chrono::steady_clock::now() - last > 20s) break;
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    last = std::chrono::steady_clock::now();
    ++accepted_;
    ++open_;
    {
      std::lock_guard lock(mutex_);
      fds_.insert(fd);
    }
    // A std::list keeps each Conn at a fixed address while others are added or erased, so the
    // thread may hold a reference to its own entry.
    Conn& c = conns_.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      play_(fd);
      {
        std::lock_guard lock(mutex_);
        fds_.erase(fd);
      }
      ::close(fd);
      --open_;
      // done is set last, so reap joins a thread only after it has closed its descriptor and left
      // open_.
      c.done.store(true);
    });
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string chunk(std::string_view data) {
  char size[32];
  // The size line is lower-case hex: 300 bytes of data give "12c" followed by CRLF.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(timeout.count())) > 0;
}

std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  // It reads in 4096-byte blocks, so bytes past the blank line can be part of what is returned.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

std::string read_request(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  char buf[65536];
  std::size_t need = std::string::npos;
  while (got.size() < need) {
    if (!wait_readable(fd, timeout)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
    const auto end = got.find("\r\n\r\n");
    // need is fixed once, when the head first completes. A 100-byte head gives end 96 and need
    // 100; with Content-Length: 20 before the blank line, need becomes 120. The header name match
    // is case-sensitive.
    if (need == std::string::npos && end != std::string::npos) {
      need = end + 4;
      const auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) need += std::stoul(got.substr(cl + 16));
    }
  }
  return got;
}

bool wait_eof(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd, left)) return false;
    // A zero or failed read counts as end of stream. Any data read is discarded, and the wait goes
    // on with the time left.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

}  // namespace kova::test
