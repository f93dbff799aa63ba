// The relays end to end: the service binary between curl (over the UI socket) and a scripted
// runner on the runner socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "fake_runner.hpp"
#include "http.hpp"
#include "service.hpp"
#include "service_fixture.hpp"

namespace kova::proxy {
namespace {

using kova::test::body_of;
using kova::test::FakeRunner;

struct Curl {
  std::string output;  // what curl printed (with -i: the head, then the body)
  int exit_code = -1;
};

Curl curl(const std::string& socket, const std::string& args) {
  const std::string cmd = "curl -sS --max-time 10 --unix-socket '" + socket + "' " + args;
  Curl c;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return c;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
  const int status = ::pclose(p);
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

class RelayThroughService : public ServiceWithRunnerSocket {
 protected:
  // The runner's answers, chosen by the request it reads.
  void play(int fd) {
    const std::string request = kova::test::read_request(fd);
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (request.starts_with("POST /rpc ")) {
      kova::test::write_all(
          fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"result\":{}}");
    } else if (request.starts_with("GET /sse/session/a%20b ")) {
      kova::test::write_all(fd, chunked_head + "9\r\ndata: 1\n\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kova::test::write_all(fd, "9\r\ndata: 2\n\n\r\n0\r\n\r\n");
    } else if (request.starts_with("GET /sse/session/broken ")) {
      kova::test::write_all(fd, chunked_head + "9\r\ndata: 1\n\n\r\n10\r\nshort");
    } else if (request.starts_with("GET /sse/session/quiet ")) {
      // Quiet after the head; by the time it speaks again the HEAD answer is long done.
      kova::test::write_all(fd, chunked_head);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (::send(fd, "9\r\ndata: 1\n\n\r\n", 14, MSG_NOSIGNAL) < 0) quiet_write_errno = errno;
    }
  }

  std::vector<std::string> taken_requests() {
    std::lock_guard lock(mutex);
    return std::move(requests);
  }

  std::mutex mutex;
  std::vector<std::string> requests;
  std::atomic<int> quiet_write_errno{0};
};

TEST_F(RelayThroughService, WithoutARunnerBothRoutesAnswer502) {
  const std::string reason = ": No such file or directory (os error 2)";
  const auto rpc = curl(ui_socket, "-i --data-binary '{}' http://localhost/rpc");
  EXPECT_TRUE(rpc.output.starts_with("HTTP/1.1 502")) << rpc.output;
  EXPECT_NE(lower(rpc.output).find("content-type: text/plain; charset=utf-8\r\n"),
            std::string::npos)
      << rpc.output;
  EXPECT_EQ(body_of(rpc.output), "runner unreachable at " + runner_socket + reason);
  const auto sse = curl(ui_socket, "-i http://localhost/sse/session/1");
  EXPECT_TRUE(sse.output.starts_with("HTTP/1.1 502")) << sse.output;
  EXPECT_EQ(body_of(sse.output), "runner unreachable at " + runner_socket + reason);
}

TEST_F(RelayThroughService, RpcCallsAndTheBodyLimit) {
  FakeRunner runner([this](int fd) { play(fd); }, 2, runner_socket);

  const auto call = curl(ui_socket,
                         "-i -H 'Content-Type: text/plain' --data-binary "
                         "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\",\"params\":{}}' "
                         "http://localhost/rpc");
  EXPECT_EQ(call.exit_code, 0);
  EXPECT_TRUE(call.output.starts_with("HTTP/1.1 200")) << call.output;
  EXPECT_NE(call.output.find("application/json"), std::string::npos);
  EXPECT_EQ(body_of(call.output), "{\"result\":{}}");

  // Exactly 2 MiB is forwarded; one byte more is refused before the runner is contacted.
  for (const std::size_t size : {http::max_body_bytes, http::max_body_bytes + 1}) {
    const std::string file = (dir / "body.json").string();
    std::ofstream(file, std::ios::binary) << std::string(size, 'b');
    const auto big = curl(ui_socket, "-i --data-binary @'" + file + "' http://localhost/rpc");
    if (size == http::max_body_bytes) {
      EXPECT_TRUE(big.output.starts_with("HTTP/1.1 200")) << big.output.substr(0, 200);
    } else {
      EXPECT_TRUE(big.output.starts_with("HTTP/1.1 413")) << big.output.substr(0, 200);
      EXPECT_EQ(body_of(big.output), "Failed to buffer the request body: length limit exceeded");
    }
  }
  runner.join();
  const auto seen = taken_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 54\r\nConnection: close\r\n\r\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health\",\"params\":{}}");
  EXPECT_EQ(seen[1].size(), seen[1].find("\r\n\r\n") + 4 + http::max_body_bytes);
}

TEST_F(RelayThroughService, StreamsEndCleanlyOrAbortAndHeadRunsTheRequest) {
  FakeRunner runner([this](int fd) { play(fd); }, 3, runner_socket);

  const auto events = curl(ui_socket, "-i -N http://localhost/sse/session/a%20b");
  EXPECT_EQ(events.exit_code, 0) << events.output;
  const std::string head = events.output.substr(0, events.output.find("\r\n\r\n") + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  for (const char* h : {"content-type: text/event-stream\r\n", "cache-control: no-cache\r\n",
                        "connection: keep-alive\r\n"}) {
    EXPECT_NE(lower(head).find(h), std::string::npos) << head;
  }
  EXPECT_EQ(body_of(events.output), "data: 1\n\ndata: 2\n\n");

  // A runner that breaks inside a chunk: curl sees the data, then a broken transfer.
  const auto broken = curl(ui_socket, "-N http://localhost/sse/session/broken");
  EXPECT_EQ(broken.exit_code, 18) << broken.output;  // partial transfer
  EXPECT_TRUE(broken.output.starts_with("data: 1\n\n")) << broken.output;

  // HEAD sends the runner the same request and closes the runner connection without waiting
  // for the runner's next event.
  const auto head_only = curl(ui_socket, "-I http://localhost/sse/session/quiet");
  EXPECT_EQ(head_only.exit_code, 0) << head_only.output;
  EXPECT_TRUE(head_only.output.starts_with("HTTP/1.1 200")) << head_only.output;
  runner.join();
  EXPECT_EQ(quiet_write_errno.load(), EPIPE);

  const auto seen = taken_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2],
            "GET /sse/session/quiet HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace kova::proxy
