// The floor under any server on this machine: answers every HTTP/1.1 request on a Unix socket
// with the same prepared bytes, keep-alive, and does nothing else (no parsing beyond finding
// the blank line that ends a head, no routing, no Date). bench/run measures it beside ours and
// nginx, so that the ratios show how much room the kernel and the load client leave.
//
//   kova_bench_floor epoll SOCKET ANSWER_FILE [THREADS]
//       one epoll loop per thread, edge-triggered, one receive and one send per request (what
//       nginx does, without nginx's work)
//   kova_bench_floor io_uring SOCKET ANSWER_FILE [THREADS]
//       one ring per thread: multishot accept, multishot receive into a provided-buffer ring,
//       sends through the ring, one io_uring_enter per batch of completions
//
// THREADS defaults to the number of processors. All threads accept on the same listener.
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string answer;  // the bytes sent for every request

// Counts the heads that end in `data`, carrying a partial "\r\n\r\n" across reads in `state`
// (how many of its bytes were matched at the end of the previous read).
int count_heads(const char* data, std::size_t n, int& state) {
  static constexpr char end[] = "\r\n\r\n";
  int heads = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == end[state]) {
      if (++state == 4) {
        ++heads;
        state = 0;
      }
    } else {
      state = data[i] == '\r' ? 1 : 0;
    }
  }
  return heads;
}

int listen_on(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  ::unlink(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// ---- epoll ----

struct EpollConn {
  int fd;
  int state = 0;
};

void run_epoll(int listener) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::vector<epoll_event> events(512);
  char buf[4096];
  std::string out;
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EpollConn*>(events[i].data.ptr);
      if (c == nullptr) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = new EpollConn{fd};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      bool closed = false;
      for (;;) {
        const ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
        if (got <= 0) {
          closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        const int heads = count_heads(buf, static_cast<std::size_t>(got), c->state);
        out.clear();
        for (int h = 0; h < heads; ++h) out += answer;
        std::size_t off = 0;
        while (off < out.size()) {
          const ssize_t sent = ::send(c->fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (sent < 0 && errno == EINTR) continue;
          if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The floor does not queue: a full socket waits here (answers are small).
            pollfd p{c->fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
          }
          if (sent < 0) {
            closed = true;
            break;
          }
          off += static_cast<std::size_t>(sent);
        }
        // A short read emptied the socket: wait for the next edge, as nginx does.
        if (closed || static_cast<std::size_t>(got) < sizeof buf) break;
      }
      if (closed || (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

// ---- io_uring ----

constexpr unsigned ring_entries = 4096;
constexpr unsigned buffer_count = 1024;  // power of two
constexpr unsigned buffer_size = 4096;
constexpr int buffer_group = 1;

enum Kind : std::uint64_t { accept_op = 1, recv_op = 2, send_op = 3 };

struct UringConn {
  int fd;
  int state = 0;
  std::string out;       // answers being sent (the ring reads them until the send completes)
  std::size_t sent = 0;  // of `out`, by sends completed
  std::string next;      // answers that came due meanwhile
  bool sending = false;
};

std::uint64_t tag(Kind k, UringConn* c) {
  return reinterpret_cast<std::uint64_t>(c) | k;
}

struct Uring {
  io_uring ring;
  io_uring_buf_ring* buffers;
  char* memory;
  int listener;

  io_uring_sqe* sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring);
    if (s == nullptr) {
      io_uring_submit(&ring);
      s = io_uring_get_sqe(&ring);
    }
    return s;
  }
  void arm_accept() {
    io_uring_sqe* s = sqe();
    io_uring_prep_multishot_accept(s, listener, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(s, accept_op);
  }
  void arm_recv(UringConn* c) {
    io_uring_sqe* s = sqe();
    io_uring_prep_recv_multishot(s, c->fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = buffer_group;
    io_uring_sqe_set_data64(s, tag(recv_op, c));
  }
  void send_more(UringConn* c) {
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
    io_uring_sqe_set_data64(s, tag(send_op, c));
    c->sending = true;
  }
  void give_back(unsigned bid) {
    io_uring_buf_ring_add(buffers, memory + std::size_t(bid) * buffer_size, buffer_size, bid,
                          io_uring_buf_ring_mask(buffer_count), 0);
    io_uring_buf_ring_advance(buffers, 1);
  }
};

void run_uring(int listener) {
  Uring u{};
  u.listener = listener;
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (io_uring_queue_init_params(ring_entries, &u.ring, &params) < 0) {
    params.flags = 0;
    if (io_uring_queue_init_params(ring_entries, &u.ring, &params) < 0) {
      std::perror("io_uring_queue_init");
      std::exit(1);
    }
  }
  const std::size_t ring_bytes = buffer_count * sizeof(io_uring_buf);
  void* ring_mem =
      ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  u.buffers = static_cast<io_uring_buf_ring*>(ring_mem);
  io_uring_buf_ring_init(u.buffers);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(ring_mem);
  reg.ring_entries = buffer_count;
  reg.bgid = buffer_group;
  if (io_uring_register_buf_ring(&u.ring, &reg, 0) != 0) {
    std::fprintf(stderr, "io_uring_register_buf_ring failed\n");
    std::exit(1);
  }
  u.memory = static_cast<char*>(std::malloc(std::size_t(buffer_count) * buffer_size));
  for (unsigned i = 0; i < buffer_count; ++i) {
    io_uring_buf_ring_add(u.buffers, u.memory + std::size_t(i) * buffer_size, buffer_size, i,
                          io_uring_buf_ring_mask(buffer_count), static_cast<int>(i));
  }
  io_uring_buf_ring_advance(u.buffers, buffer_count);
  u.arm_accept();
  for (;;) {
    io_uring_submit_and_wait(&u.ring, 1);
    io_uring_cqe* cqe;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&u.ring, head, cqe) {
      ++seen;
      const std::uint64_t data = io_uring_cqe_get_data64(cqe);
      const auto kind = static_cast<Kind>(data & 3);
      auto* c = reinterpret_cast<UringConn*>(data & ~std::uint64_t(3));
      const int res = cqe->res;
      if (kind == accept_op) {
        if (res >= 0) {
          auto* fresh = new UringConn();
          fresh->fd = res;
          u.arm_recv(fresh);
        }
        if (!(cqe->flags & IORING_CQE_F_MORE)) u.arm_accept();
        continue;
      }
      if (kind == recv_op) {
        if (res <= 0) {
          if (res == -ENOBUFS) {  // every buffer in use: try again
            u.arm_recv(c);
            continue;
          }
          if (!c->sending) {
            ::close(c->fd);
            delete c;
          } else {
            c->fd = -c->fd - 1;  // closed once the send in flight completes
          }
          continue;
        }
        const unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
        const int heads =
            count_heads(u.memory + std::size_t(bid) * buffer_size, std::size_t(res), c->state);
        u.give_back(bid);
        for (int h = 0; h < heads; ++h) c->next += answer;
        if (!c->sending && !c->next.empty()) {
          c->out.swap(c->next);
          c->next.clear();
          c->sent = 0;
          u.send_more(c);
        }
        if (!(cqe->flags & IORING_CQE_F_MORE)) u.arm_recv(c);
        continue;
      }
      // send_op
      c->sending = false;
      if (c->fd < 0) {
        ::close(-c->fd - 1);
        delete c;
        continue;
      }
      if (res < 0) continue;  // the receive side sees the end
      c->sent += static_cast<std::size_t>(res);
      if (c->sent == c->out.size()) {
        c->out.swap(c->next);
        c->next.clear();
        c->sent = 0;
      }
      if (c->sent < c->out.size()) u.send_more(c);
    }
    io_uring_cq_advance(&u.ring, seen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s epoll|io_uring SOCKET ANSWER_FILE [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream in(argv[3], std::ios::binary);
  answer.assign(std::istreambuf_iterator<char>(in), {});
  if (answer.empty() || (mode != "epoll" && mode != "io_uring")) {
    std::fprintf(stderr, "kova_bench_floor: bad mode or empty answer file\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = listen_on(argv[2]);
  unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4]))
                              : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back(mode == "epoll" ? run_epoll : run_uring, listener);
  for (auto& t : pool) t.join();
}
