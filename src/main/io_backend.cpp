/*
 * Picks the I/O backend at start-up from KOVA_UI_IO_BACKEND and from what the kernel allows. An
 * io_uring build that must fall back replaces itself, by execv, with the epoll executable in its
 * own directory, passing the same argv.
 */
#include "io_backend.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "net.hpp"

#if defined(KOVA_IO_URING)
#include <liburing.h>
#endif

namespace kova {
namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::exit(1);
}

#if defined(KOVA_IO_URING)
// Sets up and drops a ring of the size Asio asks for: 0 when the kernel allows it, else the errno.
int io_uring_refusal() {
  ::io_uring ring{};
  const int rc = ::io_uring_queue_init(16384, &ring, 0);
  // io_uring_queue_init reports failure as a negative errno, so it is negated here.
  if (rc < 0) return -rc;
  ::io_uring_queue_exit(&ring);
  return 0;
}

[[noreturn]] void exec_epoll_twin(char** argv, const std::string& why) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string twin = (self.parent_path() / KOVA_EPOLL_TWIN).string();
  // execv returns only on failure, so reaching fail means that either the link could not be read
  // or the exec failed with errno set.
  if (!ec) ::execv(twin.c_str(), argv);
  fail(why + "; the epoll executable " + twin +
       " could not be started: " + (ec ? ec.message() : os_error_text(errno)));
}
#endif

}  // namespace

void choose_io_backend(char** argv) {
  const char* set = std::getenv("KOVA_UI_IO_BACKEND");
  // An unset variable counts as empty, which is treated like auto.
  const std::string_view wanted = set ? set : "";
  if (!wanted.empty() && wanted != "auto" && wanted != "epoll" && wanted != "io_uring") {
    fail("KOVA_UI_IO_BACKEND must be auto, io_uring or epoll, not \"" + std::string(wanted) + "\"");
  }
#if defined(KOVA_IO_URING)
  if (wanted == "epoll") exec_epoll_twin(argv, "KOVA_UI_IO_BACKEND=epoll");
  if (const int err = io_uring_refusal()) {
    const std::string why = "io_uring is not available (" + os_error_text(err) + ")";
    if (wanted == "io_uring") fail(why + " and KOVA_UI_IO_BACKEND=io_uring requires it");
    // Flushed before exec_epoll_twin replaces the process image.
    std::fprintf(stderr, "kova_runner_rhai_ui: %s; serving with epoll instead\n", why.c_str());
    std::fflush(stderr);
    exec_epoll_twin(argv, why);
  }
#else
  if (wanted == "io_uring") fail("KOVA_UI_IO_BACKEND=io_uring: this build serves with epoll only");
#endif
}

}  // namespace kova
