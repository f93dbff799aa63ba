// The service under faults: a runner that dies mid-stream, browsers that connect and drop,
// a browser that stops reading while the runner floods, and running out of descriptors.
// The real service binary runs against a scripted runner on a temporary Unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "fake_runner.hpp"
#include "service.hpp"

namespace kova::test {
namespace {

using Clock = std::chrono::steady_clock;

// Under AddressSanitizer freed memory sits in a quarantine, so resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string sse_request(std::string_view id) {
  return "GET /sse/session/" + std::string(id) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Polls `cond` until it holds or `limit` passes; the machine is noisy, so limits are generous.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A browser's connection as a bare descriptor, so that a test decides when it reads.
class Browser {
 public:
  explicit Browser(const fs::path& socket, bool nonblocking_connect = false) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking_connect ? SOCK_NONBLOCK : 0),
                   0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (nonblocking_connect) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~Browser() { close(); }
  Browser(Browser&& o) noexcept : fd_(std::exchange(o.fd_, -1)), got_(std::move(o.got_)) {}

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes) { return write_all(fd_, bytes); }
  // Drops the connection; `reset` closes with SO_LINGER 0 instead of an orderly close.
  void close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }
  // Reads until `needle` has arrived; false on close or time-out.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      if (!read_some(until)) return false;
    }
    return true;
  }
  // Reads to the peer's close; false on time-out.
  bool read_to_close(std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (read_some(until)) {
    }
    return closed_;
  }
  // One read of whatever is there, waiting up to `until`; false on close, error or time-out.
  bool read_some(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::string& got() { return got_; }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// What a process's descriptors refer to, for failure messages.
std::string descriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out += it->path().filename().string() + "->" + fs::read_symlink(it->path(), ec).string() + " ";
  }
  return out;
}

// Open sockets of a process: browser and runner connections and the listener. Log files the
// service opens on its first record are not what these tests look for.
int open_sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Takes complete chunks off the front of `buf` (after the response head) into `out`; true once
// the terminating 0-chunk has been seen.
bool dechunk(std::string& buf, std::string& out) {
  for (;;) {
    auto eol = buf.find("\r\n");
    if (eol == std::string::npos) return false;
    std::size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
    if (buf.size() < eol + 2 + size + 2) return false;
    out.append(buf, eol + 2, size);
    buf.erase(0, eol + 2 + size + 2);
    if (size == 0) return true;
  }
}

// The runner's answer to a stream request: the head and one event, then a comment every half
// second until the service closes the connection.
void stream_then_idle(int fd, const std::string&, const std::atomic<bool>& stopping) {
  if (!write_all(fd, kStreamHead + chunk("data: hello\n\n"))) return;
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 500);
    if (r > 0) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    } else if (r == 0 && !write_all(fd, chunk(": ping\n\n"))) {
      return;
    }
  }
}

class Faults : public ::testing::Test {
 protected:
  void start(std::optional<rlim_t> max_files = std::nullopt) {
    options.max_files = max_files;
    // A sanitized service reports with the options the suite runs under.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) options.env[name] = v;
    }
    service.emplace(options);
    ASSERT_TRUE(service->wait_listening(socket, 30s)) << service->err();
  }
  bool healthy() {
    return status_of(round_trip(socket, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")) ==
           200;
  }
  // A stream through the service reaches the runner's first event.
  bool stream_works() {
    Browser b(socket);
    return b.connected() && b.send(sse_request("check")) && b.read_until("data: hello");
  }

  TempDir root;
  ServiceOptions options = default_options(root);
  fs::path socket = ui_socket(root / "sock");
  fs::path runner_socket = root / "sock" / "kova_runner_rhai" / "rpc.sock";
  std::optional<Service> service;
};

TEST_F(Faults, RunnerKilledMidStreamAbortsTheResponseAndTheServiceGoesOn) {
  fs::create_directories(runner_socket.parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The runner is a process of its own, so that it can really be killed.
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(ready[0]);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, runner_socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(l, nullptr, nullptr);
    read_head(c);
    write_all(c, kStreamHead + chunk("data: one\n\n") + chunk("data: two\n\n"));
    for (;;) ::pause();
  }
  // Whatever happens below, the runner process does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{runner};
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  start();

  Browser b(socket);
  ASSERT_TRUE(b.send(sse_request("s1")));
  ASSERT_TRUE(b.read_until("data: two")) << b.got();
  ::kill(runner, SIGKILL);
  // Reaped before anything is checked: a dying process releases its sockets one by one, and the
  // refusal below needs the listening one gone too, not just the stream's.
  ASSERT_EQ(::waitpid(runner, nullptr, 0), runner);
  reaper.pid = -1;

  // Read until the connection closes or the body has ended; an aborted body must close it.
  std::string body, events;
  bool ended = false;
  const auto until = Clock::now() + 30s;
  std::size_t head_end = std::string::npos;
  while (!ended) {
    if (head_end == std::string::npos &&
        (head_end = b.got().find("\r\n\r\n")) != std::string::npos) {
      body = b.got().substr(head_end + 4);
    }
    if (head_end != std::string::npos) ended = dechunk(body, events);
    if (ended) break;
    const std::size_t before = b.got().size();
    if (!b.read_some(until)) break;
    if (head_end != std::string::npos) body += b.got().substr(before);
  }
  const std::string& all = b.got();
  EXPECT_FALSE(ended) << "a stream cut off by the runner's death must not end with the 0-chunk: "
                      << all;
  EXPECT_TRUE(b.closed()) << "the aborted response must close the connection";

  EXPECT_EQ(status_of(all), 200);
  EXPECT_EQ(header_of(all, "Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(events, "data: one\n\ndata: two\n\n");

  EXPECT_TRUE(service->running()) << service->err();
  EXPECT_TRUE(healthy());
  // The runner is gone: the next stream is refused with the runner's socket named.
  std::string refused =
      round_trip(socket, "GET /sse/session/s2 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(refused), 502);
  EXPECT_TRUE(
      body_of(refused).starts_with("runner unreachable at " + runner_socket.string() + ": "))
      << refused;
}

TEST_F(Faults, ConnectThenDropLeavesNoPumpNoRunnerConnectionAndNoDescriptor) {
  FakeRunner runner(runner_socket, stream_then_idle);
  start();
  ASSERT_TRUE(stream_works());
  ASSERT_TRUE(eventually([&] { return runner.open_connections() == 0; }));
  // The fewest descriptors seen over a second: the checking stream's own may still be closing.
  int baseline = open_sockets(service->pid());
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(20ms)) {
    baseline = std::min(baseline, open_sockets(service->pid()));
  }

  // Four ways to go: straight after the request, after the head, after the first event, and
  // with a reset instead of an orderly close.
  for (int i = 0; i < 1000; ++i) {
    Browser b(socket);
    ASSERT_TRUE(b.connected()) << "cycle " << i;
    ASSERT_TRUE(b.send(sse_request("drop" + std::to_string(i))));
    switch (i % 4) {
      case 0:
        break;
      case 1:
        b.read_until("\r\n\r\n", 10s);
        break;
      case 2:
        b.read_until("data: hello", 10s);
        break;
      case 3:
        b.read_until("\r\n\r\n", 10s);
        b.close(true);
        break;
    }
  }

  EXPECT_TRUE(eventually([&] { return runner.open_connections() == 0; }, 60s))
      << runner.open_connections() << " runner connections still open";
  EXPECT_TRUE(eventually([&] { return open_sockets(service->pid()) <= baseline; }, 60s))
      << "sockets: " << baseline << " before, " << open_sockets(service->pid())
      << " after: " << descriptors(service->pid());
  EXPECT_TRUE(service->running()) << service->err();
  EXPECT_TRUE(stream_works());
}

TEST_F(Faults, BrowserThatStopsReadingStopsTheRunnerAndMemoryStaysFlat) {
  constexpr std::size_t piece = 64 * 1024;
  // Data byte k is kPattern[k % size]: a prime length, so chunk edges fall everywhere.
  static const std::string kPattern = [] {
    std::string p;
    for (int i = 0; i < 251; ++i) p += static_cast<char>('!' + i % 90);
    return p;
  }();
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> in_write{false};
  FakeRunner runner(runner_socket,
                    [&](int fd, const std::string&, const std::atomic<bool>& stopping) {
                      if (!write_all(fd, kStreamHead)) return;
                      std::string data(piece, '\0');
                      while (!stopping.load()) {
                        const std::uint64_t at = written.load();
                        for (std::size_t i = 0; i < piece; ++i)
                          data[i] = kPattern[(at + i) % kPattern.size()];
                        in_write.store(true);
                        const bool ok = write_all(fd, chunk(data));
                        in_write.store(false);
                        if (!ok) return;
                        written += piece;
                      }
                    });
  start();
  ASSERT_TRUE(healthy());
  const long rss_start = service->rss_kib();

  Browser b(socket);
  ASSERT_TRUE(b.send(sse_request("flood")));
  ASSERT_TRUE(b.read_until("\r\n\r\n"));

  // The browser reads nothing more: the runner must end up blocked in a write.
  std::uint64_t last = 0;
  int still = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::uint64_t now = written.load();
        still = now == last && in_write.load() ? still + 1 : 0;
        last = now;
        return still >= 20;  // unchanged for 20 polls in a row
      },
      90s))
      << "the runner kept writing: " << written.load() << " bytes";
  const long rss_stalled = service->rss_kib();
  const std::uint64_t held = written.load();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(written.load(), held) << "the runner wrote on while the browser read nothing";
  EXPECT_TRUE(in_write.load());
  const long rss_later = service->rss_kib();
  // In flight: the browser's and the runner's socket buffers and at most 32 queued chunks.
  EXPECT_LT(held, 64u << 20) << "buffered without bound";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(rss_later - rss_start, 48 * 1024)
        << "RSS " << rss_start << " -> " << rss_later << " KiB";
    EXPECT_LT(rss_later - rss_stalled, 4 * 1024) << "RSS grew while stalled";
  }

  // Reading again: the flow resumes and every byte arrives in order.
  std::string body = b.got().substr(b.got().find("\r\n\r\n") + 4), data;
  b.got().clear();
  const auto until = Clock::now() + 60s;
  while (data.size() < held + (4u << 20)) {
    ASSERT_FALSE(dechunk(body, data));
    if (!b.read_some(until)) FAIL() << "the stream did not resume: " << data.size() << " bytes";
    body += b.got();
    b.got().clear();
  }
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (data[k] != kPattern[k % kPattern.size()]) FAIL() << "relayed byte " << k << " differs";
  }
}

TEST_F(Faults, DescriptorLimitWithManyClientsPausesAcceptingAndRecovers) {
  FakeRunner runner(runner_socket, stream_then_idle);
  start(64);
  ASSERT_TRUE(stream_works());

  std::vector<Browser> clients;
  for (int i = 0; i < 200; ++i) {
    Browser b(socket, true);
    if (b.connected() && b.send(sse_request("c" + std::to_string(i))))
      clients.push_back(std::move(b));
  }
  EXPECT_GT(clients.size(), 100u);
  // Settled: the service has accepted what it can and the runner sees no new connections.
  int last = -1, still = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = runner.accepted();
        still = now == last ? still + 1 : 0;
        last = now;
        return still >= 100;  // two seconds unchanged
      },
      60s));

  // Saturated, the service waits rather than retrying accept in a loop.
  const double cpu_before = service->cpu_seconds();
  std::this_thread::sleep_for(5s);
  const double busy = service->cpu_seconds() - cpu_before;
  EXPECT_LT(busy, 0.5) << "CPU seconds used in 5 s while saturated";
  EXPECT_TRUE(service->running()) << service->err();

  clients.clear();
  EXPECT_TRUE(eventually([&] { return healthy(); }, 60s));
  EXPECT_TRUE(eventually([&] { return runner.open_connections() == 0; }, 60s));
  EXPECT_TRUE(stream_works());
  EXPECT_TRUE(service->running()) << service->err();
}

}  // namespace
}  // namespace kova::test
