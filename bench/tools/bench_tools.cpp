// Load tools for bench/run, in one executable:
//   runner SOCKET          a fast stand-in for the runner on a Unix socket (JSON-RPC answers,
//                          SSE streams that flood, pace or idle)
//   sse SOCKET PATH SIZE   reads one SSE stream of SIZE-byte events, prints throughput and
//                          per-event latency (runner's write to our read) as one JSON line
//   idle SOCKET PATH N     holds N streams open once each has its response head; prints
//                          "ready N" and keeps them until standard input closes
// Every event the runner writes starts with "data: " and the CLOCK_MONOTONIC time of its
// write in nanoseconds (20 digits), so a reader on the same machine can time its arrival.
// With KOVA_BENCH_QUEUES set, both ends also print to standard error where a stream's backlog
// sits: the runner samples its socket's send queue every 64th event (SIOCOUTQ, in kernel
// buffer bytes), the client its receive queue and the size of each read.
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Offset of the 20-digit time stamp within each event's payload.
constexpr std::size_t ts_offset = 6;  // after "data: "
constexpr std::size_t ts_digits = 20;
// The smallest event is "data: ", the 20 digits, one space and the "\n\n" that ends an SSE event:
// 6 + 20 + 3 = 29 bytes.
constexpr std::size_t min_event = ts_offset + ts_digits + 3;

// Monotonic time as one nanosecond count. The runner and the client read the same clock, so their
// difference is the delivery time.
std::uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench tool: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A path that would not fit with its terminating NUL ends the process with status 1 instead of
// being cut short.
sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(a.sun_path)) {
    std::fprintf(stderr, "bench tool: socket path too long: %s\n", path);
    std::exit(1);
  }
  std::strcpy(a.sun_path, path);
  return a;
}

int connect_to(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un a = address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  return fd;
}

// Loops over partial writes and retries after EINTR. Any other error returns false, including
// EPIPE from a closed peer (main ignores SIGPIPE) and EAGAIN on a non-blocking socket.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

// ASCII case-insensitive equality for header names and values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Strips spaces and tabs on both sides and a trailing CR.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Runner stand-in

// An event of `size` bytes as one HTTP/1.1 chunk; the time stamp is filled in per write.
struct EventChunk {
  std::string bytes;
  // Index of the first time-stamp digit in bytes, just past the hex size line and "data: ".
  std::size_t ts_pos;

  // For size 200, the size line is "c8\r\n" (4 bytes), so ts_pos is 10. The payload is "data: " +
  // 20 zeros + " " + 171 'x' + "\n\n" = 200 bytes, followed by the chunk's CRLF. size must be at
  // least min_event, which run_stream ensures before building one.
  explicit EventChunk(std::size_t size) {
    char hex[32];
    int n = std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    bytes.assign(hex, std::size_t(n));
    ts_pos = bytes.size() + ts_offset;
    bytes += "data: ";
    bytes.append(ts_digits, '0');
    bytes += ' ';
    bytes.append(size - min_event, 'x');
    bytes += "\n\n\r\n";
  }
  // Writes the time in decimal from the last digit backwards, zero-padded; 20 digits hold any
  // 64-bit value.
  void stamp() {
    std::uint64_t t = now_ns();
    for (std::size_t i = 0; i < ts_digits; ++i) {
      bytes[ts_pos + ts_digits - 1 - i] = char('0' + t % 10);
      t /= 10;
    }
  }
};

// A stream with data: "flood-SIZE-COUNT" writes COUNT events back to back, "paced-SIZE-COUNT-US"
// one every US microseconds. Runs on its own thread with a blocking socket.
void run_stream(int fd, std::string kind) {
  // accept4 gave this fd SOCK_NONBLOCK. Clearing it lets write_all wait on a full socket instead
  // of failing with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Defaults stand for whatever sscanf does not match. For example, "paced-500-10-1000" gives ten
  // 500-byte events, one per millisecond, while "flood-500" keeps count 1000.
  std::size_t size = 200, count = 1000;
  long interval_us = 0;
  if (kind.starts_with("flood-")) {
    std::sscanf(kind.c_str(), "flood-%zu-%zu", &size, &count);
  } else {
    std::sscanf(kind.c_str(), "paced-%zu-%zu-%ld", &size, &count, &interval_us);
  }
  size = std::max(size, min_event);
  static constexpr std::string_view head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  bool ok = write_all(fd, head.data(), head.size());
  EventChunk ev(size);
  std::vector<int> outq;
  const bool sample = std::getenv("KOVA_BENCH_QUEUES") != nullptr;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::size_t i = 0; ok && i < count; ++i) {
    // Deadlines advance from the previous deadline, not from when the write ended, so slow writes
    // do not stretch the schedule. Each whole 1e9 ns in tv_nsec is carried into a second.
    if (interval_us > 0) {
      next.tv_nsec += interval_us * 1000;
      while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // Stamped just before the write, so the client's latency covers everything after the runner
    // hands the event to the kernel.
    ev.stamp();
    ok = write_all(fd, ev.bytes.data(), ev.bytes.size());
    // Samples events 0, 64, 128, …; SIOCOUTQ reports the bytes still in the send queue.
    if (sample && i % 64 == 0) {
      int q = 0;
      ::ioctl(fd, SIOCOUTQ, &q);
      outq.push_back(q);
    }
  }
  if (sample && !outq.empty()) {
    // Percentiles by index after sorting: with 100 samples, p10, p50 and p90 are elements 10, 50
    // and 90.
    std::sort(outq.begin(), outq.end());
    std::fprintf(stderr, "{\"runner_outq_p10\":%d,\"p50\":%d,\"p90\":%d}\n", outq[outq.size() / 10],
                 outq[outq.size() / 2], outq[outq.size() * 9 / 10]);
  }
  // The zero-size closing chunk goes out only if every event did. The thread owns fd and closes it
  // either way.
  if (ok) write_all(fd, "0\r\n\r\n", 5);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Per-connection state for the epoll loop. in holds unparsed request bytes and out holds unwritten
// answer bytes. close_after ends the connection once out is empty, and idle marks a stream that
// got its head and gets nothing more.
struct RunnerConn {
  std::string in;
  std::string out;
  bool close_after = false;
  bool idle = false;
  bool half_closed = false;  // an idle stream whose relay shut its sending side
};

// The same body answers every POST /rpc, whatever the request asked.
constexpr std::string_view rpc_answer =
    R"j({"jsonrpc":"2.0","id":1,"result":[{"id":7,"status":"running","started_at":1765800000,)j"
    R"j("script":"print(\"hello\")","stdout_lines":12,"stderr_lines":0}]})j";

int run_runner(const char* path) {
  std::signal(SIGPIPE, SIG_IGN);
  ::unlink(path);
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a = address(path);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(lfd, 4096) != 0) die("listen");
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::unordered_map<int, RunnerConn> conns;
  std::vector<epoll_event> events(512);
  std::vector<char> buf(65536);
  // Both answers are built once: one keeps the connection, one carries "Connection: close" for
  // requests that asked for it.
  const std::string rpc_head_keep =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(rpc_answer.size()) + "\r\n\r\n" + std::string(rpc_answer);
  const std::string rpc_head_close =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(rpc_answer.size()) + "\r\nConnection: close\r\n\r\n" + std::string(rpc_answer);

  // Unregisters, closes and forgets fd; any RunnerConn reference for it is invalid afterwards.
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  // Writes what is queued; false when the connection is finished with.
  auto flush = [&](int fd, RunnerConn& c) -> bool {
    // On EAGAIN it adds EPOLLOUT so the loop resumes when the socket drains. Once out is empty it
    // watches EPOLLIN alone, so a writable socket does not keep waking the loop.
    while (!c.out.empty()) {
      ssize_t w = ::write(fd, c.out.data(), c.out.size());
      if (w < 0) {
        if (errno == EAGAIN) {
          epoll_event ev{EPOLLIN | EPOLLOUT, {.fd = fd}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          return true;
        }
        return false;
      }
      c.out.erase(0, std::size_t(w));
    }
    if (c.close_after) return false;
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    return true;
  };
  // Answers every complete request in the input; false when the connection is finished with
  // here (closed, or handed to a stream thread).
  auto serve = [&](int fd, RunnerConn& c) -> bool {
    for (;;) {
      // An idle stream gets nothing further, so its input is discarded.
      if (c.idle) {
        c.in.clear();
        return true;
      }
      auto end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return flush(fd, c);
      // Handles pipelined requests one by one. The view keeps the last header's CRLF (end + 2) so
      // every header line ends in CRLF for the scan below. Method and target are the text around
      // the first two spaces.
      std::string_view head(c.in.data(), end + 2);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      const std::string method(head.substr(0, sp1)), target(head.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t length = 0;
      bool close = false;
      for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
        auto eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length"))
          length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (iequals(name, "connection") && iequals(value, "close")) close = true;
      }
      // Waits for the whole body, e.g. end 100 with Content-Length 20 needs 124 bytes; answers
      // already queued are written meanwhile. The body is then discarded.
      if (c.in.size() < end + 4 + length) return flush(fd, c);
      c.in.erase(0, end + 4 + length);
      if (method == "POST" && target == "/rpc") {
        c.out += close ? rpc_head_close : rpc_head_keep;
        c.close_after = close;
        if (close) return flush(fd, c);
        continue;
      }
      constexpr std::string_view sse = "/sse/session/";
      if (method == "GET" && target.starts_with(sse)) {
        std::string kind = target.substr(sse.size());
        // The idle stream gets only the response head: no events and no closing chunk.
        if (kind == "idle") {
          c.out +=
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Transfer-Encoding: chunked\r\n\r\n";
          c.idle = true;
          return flush(fd, c);
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        // fd leaves epoll and conns without being closed, so the thread owns it. The caller's drop
        // checks conns first and leaves it alone.
        conns.erase(fd);
        std::thread(run_stream, fd, std::move(kind)).detach();
        return false;
      }
      // Anything else gets a 404 and the connection closes after it.
      c.out += "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c.close_after = true;
      return flush(fd, c);
    }
  };

  for (;;) {
    int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          // Accepts until accept4 fails, which on this non-blocking listener includes running out
          // of waiting connections.
          int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          conns.emplace(cfd, RunnerConn{});
          epoll_event ev{EPOLLIN, {.fd = cfd}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &ev);
        }
        continue;
      }
      auto it = conns.find(fd);
      // Skips events for connections dropped or handed off earlier in this batch.
      if (it == conns.end()) continue;
      RunnerConn& c = it->second;
      if (events[i].events & EPOLLOUT) {
        if (!flush(fd, c)) {
          drop(fd);
          continue;
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One read per event. Epoll is level-triggered here, so data left unread reports the fd
        // again. Hang-ups and errors land here too, where read returns 0 or fails.
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r == 0 && c.idle && !c.half_closed) {
          // A relay may shut down its sending side once the request is written; the stream
          // stays open until the relay closes the connection (reported as a hang-up).
          c.half_closed = true;
          // Epoll still reports EPOLLHUP with no events requested. The next read then returns 0
          // with half_closed set, which drops the connection.
          epoll_event ev{0, {.fd = fd}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          continue;
        }
        // EOF, or any error other than EAGAIN, ends the connection.
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        if (r > 0) {
          c.in.append(buf.data(), std::size_t(r));
          bool keep = serve(fd, c);
          if (!keep && conns.count(fd)) drop(fd);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// SSE client

int run_sse(const char* path, const char* target, std::size_t size) {
  int fd = connect_to(path);
  std::string req = std::string("GET ") + target +
                    " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
  // Taken before the request is sent. head_us runs from here to the read that completed the head,
  // and seconds runs to the last read.
  std::uint64_t t_start = now_ns();
  if (!write_all(fd, req.data(), req.size())) die("write");
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool chunked = false;
  // De-chunking state.
  enum class St { size_line, data, data_end, done } st = St::size_line;
  // size_line gathers a hex chunk-size line across reads and data passes chunk_left bytes to
  // on_payload. data_end skips the CRLF after the data, and a zero size ends the body.
  std::string size_line;
  std::uint64_t chunk_left = 0;
  int crlf_left = 0;
  // Event state.
  std::uint64_t payload = 0, events = 0, errors = 0;
  // The first 26 bytes of the current event: "data: " and the stamp.
  char stamp[ts_offset + ts_digits];
  std::vector<std::uint32_t> latencies;
  latencies.reserve(1 << 20);
  std::uint64_t t_first = 0, t_last = 0;
  bool head_done = false, clean_end = false;

  // Events are found only by counting: the position in the current event is payload % size, so
  // SIZE must equal the runner's event size. With size 200 and payload at 190, a 20-byte piece
  // completes the event with 10 bytes and puts the other 10 at the start of stamp.
  auto on_payload = [&](const char* p, std::size_t n, std::uint64_t t) {
    while (n > 0) {
      std::size_t pos = payload % size;
      if (pos < sizeof stamp) {
        std::size_t take = std::min(n, sizeof stamp - pos);
        std::memcpy(stamp + pos, p, take);
        p += take, n -= take, payload += take;
        continue;
      }
      std::size_t take = std::min<std::uint64_t>(n, size - pos);
      p += take, n -= take, payload += take;
      // At an event's end, a missing "data: " counts as an error. Otherwise latency is this read's
      // time minus the stamp in microseconds, floored at 0 and clamped to the uint32 range.
      if (payload % size == 0) {
        ++events;
        if (std::memcmp(stamp, "data: ", ts_offset) != 0) {
          ++errors;
          continue;
        }
        std::uint64_t ts = 0;
        for (std::size_t i = 0; i < ts_digits; ++i)
          ts = ts * 10 + std::uint64_t(stamp[ts_offset + i] - '0');
        std::uint64_t d = t > ts ? (t - ts) / 1000 : 0;
        latencies.push_back(std::uint32_t(std::min<std::uint64_t>(d, 0xffffffffu)));
      }
    }
  };

  const bool sample = std::getenv("KOVA_BENCH_QUEUES") != nullptr;
  std::vector<int> inq, got;
  while (st != St::done) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    std::uint64_t t = now_ns();
    // SIOCINQ gives the bytes still waiting after this read.
    if (sample && r > 0) {
      int q = 0;
      ::ioctl(fd, SIOCINQ, &q);
      inq.push_back(q);
      got.push_back(int(r));
    }
    if (r < 0 && errno == EINTR) continue;
    // Only an unchunked body ended by EOF after its head, or a zero-size chunk, counts as a clean
    // end.
    if (r <= 0) {
      if (!chunked && head_done && r == 0) clean_end = true;
      break;
    }
    const char* p = buf.data();
    std::size_t n = std::size_t(r);
    if (!head_done) {
      head.append(p, n);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_done = true;
      // Any status line other than a 1.1 or 1.0 200 ends the run with status 1.
      if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
        std::fprintf(stderr, "bench tool: unexpected answer: %.*s\n", int(end), head.data());
        return 1;
      }
      for (std::size_t pos = head.find("\r\n") + 2; pos < end;) {
        auto eol = head.find("\r\n", pos);
        std::string_view line(head.data() + pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            iequals(line.substr(0, colon), "transfer-encoding") &&
            iequals(trim(line.substr(colon + 1)), "chunked"))
          chunked = true;
      }
      // Body bytes that came with the head move to the start of buf, where p points, and are
      // processed below.
      std::string rest = head.substr(end + 4);
      std::memcpy(buf.data(), rest.data(), rest.size());
      n = rest.size();
      t_first = t;
    }
    t_last = t;
    if (!chunked) {
      on_payload(p, n, t);
      continue;
    }
    while (n > 0 && st != St::done) {
      switch (st) {
        case St::size_line: {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
          std::size_t take = nl ? std::size_t(nl - p) + 1 : n;
          size_line.append(p, take);
          p += take, n -= take;
          if (nl) {
            // strtoull stops at the CR or at a chunk extension.
            chunk_left = std::strtoull(size_line.c_str(), nullptr, 16);
            size_line.clear();
            if (chunk_left == 0) {
              st = St::done;
              clean_end = true;
            } else {
              st = St::data;
            }
          }
          break;
        }
        case St::data: {
          std::size_t take = std::min<std::uint64_t>(n, chunk_left);
          on_payload(p, take, t);
          p += take, n -= take, chunk_left -= take;
          if (chunk_left == 0) st = St::data_end, crlf_left = 2;
          break;
        }
        case St::data_end: {
          std::size_t take = std::min<std::size_t>(n, std::size_t(crlf_left));
          p += take, n -= take, crlf_left -= int(take);
          if (crlf_left == 0) st = St::size_line;
          break;
        }
        case St::done:
          break;
      }
    }
  }
  ::close(fd);
  if (sample && !inq.empty()) {
    std::sort(inq.begin(), inq.end());
    std::sort(got.begin(), got.end());
    std::fprintf(stderr,
                 "{\"reads\":%zu,\"read_p50\":%d,\"read_p90\":%d,\"inq_p50\":%d,\"inq_p90\":%d}\n",
                 got.size(), got[got.size() / 2], got[got.size() * 9 / 10], inq[inq.size() / 2],
                 inq[inq.size() * 9 / 10]);
  }
  std::sort(latencies.begin(), latencies.end());
  // Nearest rank by index: with 1000 latencies p99 is element 990, and the min keeps q near 1 in
  // range. No latencies gives -1.
  auto pct = [&](double q) -> double {
    if (latencies.empty()) return -1;
    return latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
  };
  double secs = double(t_last - t_start) / 1e9;
  std::printf(
      "{\"events\":%llu,\"bytes\":%llu,\"seconds\":%.6f,\"mb_per_s\":%.3f,\"lat_p50_us\":%.1f,"
      "\"lat_p90_us\":%.1f,\"lat_p99_us\":%.1f,\"errors\":%llu,\"clean_end\":%s,\"head_us\":%.1f}"
      "\n",
      (unsigned long long)events, (unsigned long long)payload, secs,
      secs > 0 ? double(payload) / secs / 1e6 : 0.0, pct(0.5), pct(0.9), pct(0.99),
      (unsigned long long)errors, clean_end ? "true" : "false", double(t_first - t_start) / 1e3);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Idle streams

int run_idle(const char* path, const char* target, std::size_t count) {
  std::string req = std::string("GET ") + target +
                    " HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::unordered_map<int, std::string> pending;
  std::size_t ready = 0, failed = 0;
  std::vector<epoll_event> events(256);
  // At most 128 connections await their head at once; further connects wait for answers.
  constexpr std::size_t window = 128;
  std::vector<char> buf(4096);
  // One epoll_wait, then one read of up to 4096 bytes per ready fd. A connection leaves epoll and
  // pending once its head is complete (ready if it starts "HTTP/1.1 200") or on EOF or error
  // (failed); its fd stays open in fds.
  auto collect = [&](int timeout_ms) {
    int n = ::epoll_wait(ep, events.data(), int(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      ssize_t r = ::read(fd, buf.data(), buf.size());
      auto& h = pending[fd];
      if (r > 0) h.append(buf.data(), std::size_t(r));
      bool done = h.find("\r\n\r\n") != std::string::npos;
      if (done || r <= 0) {
        if (done && h.compare(0, 12, "HTTP/1.1 200") == 0) {
          ++ready;
        } else {
          ++failed;
        }
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        pending.erase(fd);
      }
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    while (pending.size() >= window) collect(10000);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un a = address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    if (!write_all(fd, req.data(), req.size())) die("write");
    fds.push_back(fd);
    pending.emplace(fd, std::string{});
    epoll_event ev{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // Gives up when a 10-second wait settles no connection; those left pending are printed as
  // failed.
  while (!pending.empty()) {
    std::size_t before = ready + failed;
    collect(10000);
    if (ready + failed == before) break;  // nothing more within 10 s
  }
  std::printf("ready %zu failed %zu\n", ready, failed + pending.size());
  std::fflush(stdout);
  // Holds every stream open until standard input ends or fails, then closes them all.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Dispatches on the mode and exact argument count; anything else prints the usage and returns 2.
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "runner" && argc == 3) return run_runner(argv[2]);
  if (mode == "sse" && argc == 5)
    return run_sse(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (mode == "idle" && argc == 5)
    return run_idle(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  std::fprintf(stderr,
               "usage: kova_bench_tools runner SOCKET\n"
               "       kova_bench_tools sse SOCKET PATH EVENT_SIZE\n"
               "       kova_bench_tools idle SOCKET PATH COUNT\n");
  return 2;
}
