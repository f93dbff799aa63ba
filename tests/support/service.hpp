// Runs the real service binary in a temporary directory and talks to it over its Unix socket.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "temp_dir.hpp"

namespace kova::test {

using namespace std::chrono_literals;

struct ServiceOptions {
  // The complete environment, values as raw bytes; a variable not listed is unset.
  std::map<std::string, std::string> env;
  std::optional<fs::path> cwd;
  std::optional<rlim_t> max_files;  // RLIMIT_NOFILE in the child
  std::optional<mode_t> umask;
  // Standard error goes to this file, readable while the process runs, instead of to err().
  std::optional<fs::path> err_file;
};

// One process of the service. Killed (SIGKILL) and reaped on destruction if still running.
// KOVA_UI_BIN in the test's environment runs another build of the service instead.
class Service {
 public:
  explicit Service(const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until `socket` accepts connections.
  bool wait_listening(const fs::path& socket, std::chrono::milliseconds limit = 10s);
  // Waits for the process to end; returns its wait status, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  bool running();
  void signal(int sig);
  // What the process wrote, read once it has ended.
  std::string out();
  std::string err();
  // Seconds of CPU time (user + system) the process has used so far.
  double cpu_seconds() const;
  // Resident memory in KiB.
  long rss_kib() const;
  // Number of open file descriptors.
  int open_files() const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A client connection on a Unix socket; reads time out after `timeout`.
class Client {
 public:
  explicit Client(const fs::path& socket, std::chrono::milliseconds timeout = 5s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer refused (closed, reset) or the send timed out.
  bool send(std::string_view bytes);
  void shutdown_write();
  // One complete response with its exact bytes (Content-Length or chunked framing; with neither,
  // up to the close). `head_request`: the response to HEAD has no body whatever its headers say.
  // Nothing when the connection ends or times out first.
  std::optional<std::string> response(bool head_request = false);
  // Everything that arrives until the peer closes (or the time-out).
  std::string until_close();
  // Reads until `needle` has arrived (it stays in what later reads return); false on close or
  // time-out first. For answers that never complete, such as live streams.
  bool wait_for(std::string_view needle);
  // True when the peer has closed the connection with nothing more to read.
  bool closed();

 private:
  bool fill();  // reads more into buf_; false on close, error or time-out
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A service started with the default environment under its own temporary directory.
struct RunningService {
  RunningService();
  TempDir root;
  fs::path socket;
  std::optional<Service> service;
};

// The service executable the tests run: KOVA_UI_BIN, or this build's.
fs::path service_binary();
// The default environment for a service under `root`: HOME and KOVA_SOCKET_DIR inside it.
ServiceOptions default_options(const TempDir& root);
// The UI socket for a socket directory.
fs::path ui_socket(const fs::path& socket_dir);
// A one-shot request with Connection: close; the complete answer, up to the close.
std::string round_trip(const fs::path& socket, std::string_view request);
// Status code of a raw response ("HTTP/1.1 200 OK..." gives 200), 0 if none.
int status_of(std::string_view response);
// Body of a raw response (the bytes after the head).
std::string body_of(std::string_view response);
// Value of a header in a raw response head, matched case-insensitively.
std::optional<std::string> header_of(std::string_view response, std::string_view name);

// The response without its Date header line, after checking that there is exactly one and that
// its value is an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); otherwise the response with
// "[no valid Date]" in front, so that an exact comparison fails and shows why.
std::string without_date(std::string_view response);
std::string without_date(const std::string& response);
std::optional<std::string> without_date(const std::optional<std::string>& response);
// Seconds since the epoch of an IMF-fixdate, or nothing when `value` is not one.
std::optional<std::time_t> parse_http_date(std::string_view value);

}  // namespace kova::test
