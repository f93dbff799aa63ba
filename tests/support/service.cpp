/*
 * Launches the service binary as a child process and gives tests ways to talk to it and watch it.
 * Service forks and execs it with a given environment and reads stdout and stderr through pipes.
 * running() and wait_exit() share the reaping state in reaped_ and status_. Client keeps
 * everything read from its socket in buf_, and response() cuts one HTTP/1.x message out of it by
 * its framing, leaving later bytes for the next call. The free functions pick raw responses apart
 * and strip a checked Date line so that responses compare byte for byte.
 */
#include "service.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kova::test {
namespace {

// End of file on a pipe comes only once every writer has closed its end. The descriptor is then
// closed and set to -1, so a second call returns an empty string.
std::string drain(int& fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  fd = -1;
  return out;
}

int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // sun_path also needs room for the terminating NUL, so a path that fills it is refused instead
  // of being cut short.
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Service::Service(const ServiceOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // envp points into env_text, so those strings must stay alive until execve.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = service_binary().string();
  const char* binary = path.c_str();
  char* argv[] = {const_cast<char*>(binary), nullptr};

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    if (options.err_file) {
      const int fd =
          ::open(options.err_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Exit status 126 marks a failure to set up the child before exec, and 127 a failed execve.
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    } else {
      ::dup2(err[1], 2);
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    if (options.umask) ::umask(*options.umask);
    if (options.max_files) {
      rlimit lim{*options.max_files, *options.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(binary, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed in the parent, so drain sees end of file once the child side has
  // closed its own.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Service::~Service() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Service::wait_listening(const fs::path& socket, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connect_unix(socket);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (!running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> Service::wait_exit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // status_ and reaped_ are shared with running(): once either has reaped the child, later calls
    // return the saved status without calling waitpid.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // EINTR is retried; any other waitpid error gives nothing.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Service::running() {
  if (reaped_) return false;
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void Service::signal(int sig) {
  ::kill(pid_, sig);
}

std::string Service::out() {
  return drain(out_fd_);
}
std::string Service::err() {
  return drain(err_fd_);
}

double Service::cpu_seconds() const {
  std::string stat = proc_file(pid_, "stat");
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. The state field begins two characters on.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // The counters are in clock ticks: at 100 ticks per second, utime 250 plus stime 50 gives 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long Service::rss_kib() const {
  std::istringstream in(proc_file(pid_, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // A line like "VmRSS:   1234 kB" gives 1234, because stol skips the blanks and stops at the
    // unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int Service::open_files() const {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

Client::Client(const fs::path& socket, std::chrono::milliseconds timeout) {
  fd_ = connect_unix(socket);
  if (fd_ < 0) return;
  // With SO_RCVTIMEO, a blocked recv fails after the time-out, so fill() returns false with eof_
  // unset. For example, 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

bool Client::fill() {
  if (eof_) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buf_.append(buf, n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only end of stream or a reset marks the connection finished. A time-out leaves eof_ false,
    // so a later call reads again.
    if (n == 0 || errno == ECONNRESET) eof_ = true;
    return false;
  }
}

std::optional<std::string> Client::response(bool head_request) {
  std::size_t end;
  // Bytes left in buf_ by an earlier response come first, so pipelined responses are taken one
  // after another.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  end += 4;
  std::string head = buf_.substr(0, end);
  auto take = [&](std::size_t n) {
    std::string r = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  };
  int status = status_of(head);
  // These never carry a body, so a 304 that sends Content-Length: 500 still returns only its head
  // bytes.
  if (head_request || status == 204 || status == 304 || (status >= 100 && status < 200))
    return take(end);
  if (auto len = header_of(head, "Content-Length")) {
    // total covers head and body: a 120-byte head with Content-Length: 30 takes 150 bytes and
    // leaves anything after them in buf_.
    std::size_t total = end + std::stoul(*len);
    while (buf_.size() < total) {
      if (!fill()) return std::nullopt;
    }
    return take(total);
  }
  if (auto te = header_of(head, "Transfer-Encoding");
      te && lower(*te).find("chunked") != std::string::npos) {
    std::size_t pos = end;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", pos)) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // stoul reads the hex size at the start of the chunk line. A chunk spans that line, its data
      // and a CRLF, so size 1a (26) needs eol + 2 + 26 + 2 bytes.
      std::size_t size = std::stoul(buf_.substr(pos, eol - pos), nullptr, 16);
      std::size_t next = eol + 2 + size + 2;
      while (buf_.size() < next) {
        if (!fill()) return std::nullopt;
      }
      pos = next;
      if (size == 0) return take(pos);
    }
  }
  // With neither framing, the body runs to the close. A time-out gives nothing, because eof_ stays
  // false.
  while (fill()) {
  }
  if (!eof_) return std::nullopt;
  return take(buf_.size());
}

std::string Client::until_close() {
  while (fill()) {
  }
  // A moved-from string is in an unspecified state, so buf_ is cleared to leave the client usable.
  std::string all = std::move(buf_);
  buf_.clear();
  return all;
}

bool Client::wait_for(std::string_view needle) {
  while (buf_.find(needle) == std::string::npos) {
    if (!fill()) return false;
  }
  return true;
}

bool Client::closed() {
  if (!buf_.empty()) return false;
  fill();
  return eof_ && buf_.empty();
}

fs::path service_binary() {
  const char* other = std::getenv("KOVA_UI_BIN");
  return other && *other ? fs::path(other) : fs::path(KOVA_SERVICE_BINARY);
}

ServiceOptions default_options(const TempDir& root) {
  fs::create_directories(root / "home");
  ServiceOptions o;
  o.env = {{"HOME", (root / "home").string()},
           {"KOVA_SOCKET_DIR", (root / "sock").string()},
           {"USER", "tester"},
           {"PATH", "/usr/bin:/bin"}};
  return o;
}

RunningService::RunningService() : socket(ui_socket(root / "sock")) {
  service.emplace(default_options(root));
  if (!service->wait_listening(socket)) {
    // Draining stderr waits for end of file, which comes only when the process has ended, so it is
    // read only for a dead one.
    std::string why = service->running() ? "not listening in time" : service->err();
    throw std::runtime_error("the service did not start: " + why);
  }
}

fs::path ui_socket(const fs::path& socket_dir) {
  return socket_dir / "kova_runner_rhai" / "ui.sock";
}

std::string round_trip(const fs::path& socket, std::string_view request) {
  Client c(socket);
  if (!c.connected() || !c.send(request)) return {};
  return c.until_close();
}

int status_of(std::string_view response) {
  // The code sits at offsets 9 to 11 of "HTTP/1.x NNN", so anything under 12 bytes has none. atoi
  // turns a non-numeric code into 0.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

std::string body_of(std::string_view response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string{} : std::string(response.substr(end + 4));
}

std::optional<std::string> header_of(std::string_view response, std::string_view name) {
  // With no blank line, find gives npos and the whole text counts as head. The search starts after
  // the first CRLF, so the status line is never taken for a header.
  std::string_view head = response.substr(0, response.find("\r\n\r\n"));
  std::string want = lower(name) + ":";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 2;
    std::size_t eol = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    if (lower(line.substr(0, want.size())) == want) {
      std::string_view v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = eol;
  }
  return std::nullopt;
}

std::optional<std::time_t> parse_http_date(std::string_view v) {
  static const std::regex form(
      R"re((Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) (\d\d):(\d\d):(\d\d) GMT)re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(v.begin(), v.end(), m, form)) return std::nullopt;
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  tm.tm_mday = std::stoi(m[2].str());
  // Each month name takes three letters, so "Mar" found at 6 gives month 2.
  tm.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
  tm.tm_year = std::stoi(m[4].str()) - 1900;
  tm.tm_hour = std::stoi(m[5].str());
  tm.tm_min = std::stoi(m[6].str());
  tm.tm_sec = std::stoi(m[7].str());
  // timegm reads tm as UTC and rolls an impossible day like 31 Feb over into March; the
  // day-of-month check below rejects that.
  const std::time_t t = timegm(&tm);
  // The weekday must be the date's own.
  std::tm check{};
  gmtime_r(&t, &check);
  static const std::string days = "SunMonTueWedThuFriSat";
  if (days.substr(static_cast<std::size_t>(check.tm_wday) * 3, 3) != m[1].str() ||
      check.tm_mday != tm.tm_mday) {
    return std::nullopt;
  }
  return t;
}

std::string without_date(std::string_view response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  const std::string_view head = response.substr(0, head_end);
  const std::string_view field = "\r\nDate: ";
  const std::size_t at = head.find(field);
  // A second "\r\nDate: " means two Date fields and is refused like none. The match is
  // case-sensitive and needs exactly one space.
  if (at == std::string_view::npos || head.find(field, at + 1) != std::string_view::npos) {
    return "[no valid Date]" + std::string(response);
  }
  const std::size_t value_at = at + field.size();
  const std::size_t eol = response.find("\r\n", value_at);
  if (!parse_http_date(response.substr(value_at, eol - value_at)))
    return "[no valid Date]" + std::string(response);
  // Cutting from the CRLF before "Date:" to the CRLF after its value removes that one line and
  // keeps the rest byte for byte.
  std::string out(response.substr(0, at));
  out += response.substr(eol);
  return out;
}

std::string without_date(const std::string& response) {
  return without_date(std::string_view(response));
}

std::optional<std::string> without_date(const std::optional<std::string>& response) {
  if (!response) return std::nullopt;
  return without_date(std::string_view(*response));
}

}  // namespace kova::test
