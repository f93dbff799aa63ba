// A scripted stand-in for the runner: a listener on a Unix socket that reads each request head
// and hands the connection to a script, one thread per connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace kova::test {

class FakeRunner {
 public:
  // Runs once per connection after the request head has been read; returns when the script is
  // done with the connection, which is then closed. `stopping` turns true when the runner goes.
  using Script = std::function<void(int fd, const std::string& head, const std::atomic<bool>& stopping)>;

  FakeRunner(std::filesystem::path socket, Script script);
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Connections accepted so far, and those whose script has not finished yet.
  int accepted() const { return accepted_.load(); }
  int open_connections() const { return open_.load(); }

 private:
  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void accept_loop();
  void reap(bool all);

  std::filesystem::path path_;
  Script script_;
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

}  // namespace kova::test
