/*
 * Serves a test Unix socket from a background acceptor thread that spawns one thread per accepted
 * connection, reads the request head, then hands the descriptor to the script. The acceptor alone
 * adds and reaps entries in conns_, while fds_ is shared with connection threads under mutex_. The
 * destructor stops the acceptor, shuts down the remaining connections so that blocked scripts
 * return, and joins every thread.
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

FakeRunner::FakeRunner(std::filesystem::path socket, Script script)
    : path_(std::move(socket)), script_(std::move(script)) {
  std::filesystem::create_directories(path_.parent_path());
  // A socket file left by an earlier run would make bind fail.
  std::filesystem::remove(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error("fake runner cannot listen at " + path_.string());
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRunner::~FakeRunner() {
  stopping_.store(true);
  // The acceptor is joined first because conns_ has no lock and reap must not race it.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes connection threads blocked in recv or send, so the joins in reap return.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  reap(true);
  ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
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
  while (!stopping_.load()) {
    reap(false);
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms wait lets the loop notice stopping_ without a connection arriving.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    ++open_;
    {
      std::lock_guard lock(mutex_);
      fds_.insert(fd);
    }
    // A list keeps c at a fixed address while other entries are added or erased.
    Conn& c = conns_.emplace_back();
    c.thread = std::thread([this, fd, &c] {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The script runs only once a full head has arrived; a peer that closes sooner is just
      // closed.
      if (head.find("\r\n\r\n") != std::string::npos) script_(fd, head, stopping_);
      {
        std::lock_guard lock(mutex_);
        fds_.erase(fd);
      }
      ::close(fd);
      --open_;
      c.done.store(true);
    });
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string chunk(std::string_view data) {
  char size[32];
  // For example, 13 bytes give the size line "d\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

}  // namespace kova::test
