// Idle connections and stalled requests cannot use up the service's descriptors: near its limit
// it closes the connections that have waited longest for a request, and once none is left the
// requests that began to arrive longest ago, never a live stream or a request being served, and
// the health probe keeps answering.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service.hpp"

namespace kova::test {
namespace {

// More idle clients than a 1,024-descriptor service has room for.
constexpr int kIdleClients = 1010;
constexpr rlim_t kServiceFiles = 1024;

// A runner whose one stream sends an event, then another each time `more` is posted to it.
class StreamingRunner {
 public:
  explicit StreamingRunner(const fs::path& path) {
    fs::create_directories(path.parent_path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      throw std::runtime_error("runner socket");
    }
    thread_ = std::thread([this] {
      conn_ = ::accept(listen_fd_, nullptr, nullptr);
      if (conn_ < 0) return;
      char buf[4096];
      std::string head;
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(conn_, buf, sizeof buf)) > 0)
        head.append(buf, n);
      send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: first\n\n");
    });
  }
  ~StreamingRunner() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_fd_);
  }
  void send(std::string_view bytes) {
    (void)!::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void wait_connected() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
  std::thread thread_;
};

bool raise_own_file_limit(rlim_t want) {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// The service at a limit of kServiceFiles descriptors, with a live stream open: the browser sends
// nothing while it runs, yet it is not idle.
class IdleConnections : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& env = {}) {
    ServiceOptions options = default_options(root);
    options.max_files = kServiceFiles;
    for (const auto& [name, value] : env) options.env[name] = value;
    service.emplace(options);
    ASSERT_TRUE(service->wait_listening(socket)) << service->err();
    stream.emplace(socket, 10s);
    ASSERT_TRUE(stream->send("GET /sse/session/1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    runner.wait_connected();
    ASSERT_TRUE(stream->wait_for("data: first"));
  }
  // The probe answers, and a few more after it.
  void expect_probes_answered(const std::string& held) {
    for (int i = 0; i < 5; ++i) {
      Client probe(socket, 10s);
      ASSERT_TRUE(probe.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      auto r = probe.response();
      ASSERT_TRUE(r) << "no answer to probe " << i << " with " << held << " held";
      EXPECT_EQ(status_of(*r), 200);
    }
  }
  void expect_stream_still_delivers() {
    runner.send("data: second\n\n");
    EXPECT_TRUE(stream->wait_for("data: second")) << "the live stream was cut";
    EXPECT_TRUE(service->running()) << service->err();
  }

  TempDir root;
  fs::path socket = ui_socket(root / "sock");
  StreamingRunner runner{root / "sock" / "kova_runner_rhai" / "rpc.sock"};
  std::optional<Service> service;
  std::optional<Client> stream;
};

TEST_F(IdleConnections, HealthAnswersWhileAThousandIdleConnectionsAreHeld) {
  if (!raise_own_file_limit(kIdleClients + 200))
    GTEST_SKIP() << "this process cannot open enough descriptors";
  ASSERT_NO_FATAL_FAILURE(start());
  // A request that has begun to arrive.
  Client partial(socket, 10s);
  ASSERT_TRUE(partial.send("GET /health HTTP/1.1\r\nHost: localhost\r\n"));

  // Idle connections: half have had one answer and wait for the next request, half never sent one.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdleClients; ++i) {
    idle.push_back(std::make_unique<Client>(socket, 10s));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 0 && i < 400) {
      ASSERT_TRUE(idle.back()->send("GET /health HTTP/1.1\r\n\r\n")) << i;
      ASSERT_TRUE(idle.back()->response()) << i;
    }
  }

  ASSERT_NO_FATAL_FAILURE(
      expect_probes_answered(std::to_string(kIdleClients) + " idle connections"));

  // The oldest idle connections were the ones closed.
  EXPECT_TRUE(idle.front()->closed());
  // The request in progress completes, and the stream still delivers.
  ASSERT_TRUE(partial.send("\r\n"));
  auto answer = partial.response();
  ASSERT_TRUE(answer) << "the request in progress was cut";
  EXPECT_EQ(status_of(*answer), 200);
  expect_stream_still_delivers();
}

TEST_F(IdleConnections, HealthAnswersWhileMoreHalfSentRequestsThanDescriptorsAreHeld) {
  constexpr int stalled_clients = 1100;
  if (!raise_own_file_limit(stalled_clients + 200))
    GTEST_SKIP() << "this process cannot open enough descriptors";
  // No deadline runs out during the test: what frees the descriptors is closing for room.
  ASSERT_NO_FATAL_FAILURE(start({{"KOVA_UI_HEAD_TIMEOUT_MS", "3600000"}}));

  // Each sends the first byte of a request and nothing more.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < stalled_clients; ++i) {
    stalled.push_back(std::make_unique<Client>(socket, 10s));
    ASSERT_TRUE(stalled.back()->connected()) << i;
    ASSERT_TRUE(stalled.back()->send("G")) << i;
  }

  ASSERT_NO_FATAL_FAILURE(
      expect_probes_answered(std::to_string(stalled_clients) + " half-sent requests"));

  // The oldest were closed; the newest is still there and is served once it completes.
  EXPECT_TRUE(stalled.front()->closed());
  ASSERT_TRUE(stalled.back()->send("ET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto last = stalled.back()->response();
  ASSERT_TRUE(last) << "the newest half-sent request was cut";
  EXPECT_EQ(status_of(*last), 200);
  expect_stream_still_delivers();
}

}  // namespace
}  // namespace kova::test
