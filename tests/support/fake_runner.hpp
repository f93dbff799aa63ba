// A scripted stand-in for the runner: a listener on a Unix socket that hands each accepted
// connection to a script in a thread of its own, and the blocking helpers such scripts use.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "temp_dir.hpp"

namespace kova::test {

using namespace std::chrono_literals;

class FakeRunner {
 public:
  // Plays one connection, which is closed when it returns.
  using Play = std::function<void(int fd)>;
  // Plays one connection after its request head has been read; `stopping` turns true when the
  // runner goes.
  using Script =
      std::function<void(int fd, const std::string& head, const std::atomic<bool>& stopping)>;

  // Accepts `connections` connections, then no more (join() waits for them to be played), at
  // `socket` or, when empty, at rpc.sock in a temporary directory of its own.
  explicit FakeRunner(Play play, int connections = 1, fs::path socket = {});
  // Accepts every connection at `socket` until it goes.
  FakeRunner(fs::path socket, Script script);
  // Waits for the expected connections (if limited), then shuts the open ones down.
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Waits until the expected connections were accepted (none for 20 s ends the wait) and played.
  void join();

  const std::string& path() const { return path_; }
  // Connections accepted so far, and those whose script has not finished yet.
  int accepted() const { return accepted_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void listen();
  void accept_loop();
  void reap(bool all);

  std::optional<TempDir> own_dir_;
  std::string path_;
  Play play_;
  int limit_;  // connections to accept; negative: any number
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, open_{0};
  std::mutex mutex_;
  std::set<int> fds_;  // open connection descriptors, shut down when the runner goes
  std::list<Conn> conns_;
  std::thread acceptor_;
};

// Writes all of `bytes`; false once the peer is gone. Blocks while the peer does not read.
bool write_all(int fd, std::string_view bytes);
// One HTTP/1.1 chunk around `data`.
std::string chunk(std::string_view data);
// Waits up to `timeout` for the fd to become readable; false on time-out.
bool wait_readable(int fd, std::chrono::milliseconds timeout);
// Reads up to and including the blank line after the head; less when the peer stops first.
std::string read_head(int fd);
// Reads one request: the head up to the blank line and, if it names a Content-Length, that many
// body bytes. Gives what arrived if the client stops early.
std::string read_request(int fd, std::chrono::milliseconds timeout = 5s);
// Reads until end of stream or error; true if that happened within `timeout`.
bool wait_eof(int fd, std::chrono::milliseconds timeout);

}  // namespace kova::test
