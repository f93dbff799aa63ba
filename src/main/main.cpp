// kova_runner_rhai_ui: the dashboard service. Binds ui.sock in the socket directory and serves
// the page, the embedded files and the runner relays until the process is killed.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http.hpp"
#include "logger/logger.hpp"
#include "proxy.hpp"
#include "routes.hpp"
#include "sockets.hpp"
#include "utf8.hpp"
#include "version.hpp"

namespace kova {
namespace {

using asio::use_awaitable;

// A start-up or serving failure, reported as "Error: <message>".
struct Failure {
  std::string message;
};

// The end of a start-up step: empty when it succeeded, the failure to report otherwise.
struct [[nodiscard]] MaybeFailure : std::optional<Failure> {
  using std::optional<Failure>::optional;
};

Failure os_failure(int err) {
  return {os_error_text(err)};
}

// The runtime: one single-threaded io_context per processor, each connection pinned to one of
// them, and a separate pool for the blocking start-up calls.
struct Runtime {
  asio::thread_pool& blocking;
  std::vector<asio::any_io_executor> workers;
};

// Runs a blocking file-system job on the blocking pool and waits for it without holding a
// worker. A job that fails to run counts as the error "background task failed".
template <class F>
awaitable<MaybeFailure> run_job(F job) {
  co_return job();
}

template <class F>
awaitable<MaybeFailure> on_blocking_pool(asio::thread_pool& pool, F job) {
  try {
    co_return co_await asio::co_spawn(pool, run_job(std::move(job)), use_awaitable);
  } catch (...) {
    co_return Failure{"background task failed"};
  }
}

// After a burst (thousands of streams that have since closed) the allocator keeps what they
// freed. Once the free memory has grown by trim_step since the last look, it goes back to the
// system. Runs on the blocking pool: the walk over the heap never holds up a connection.
constexpr std::size_t trim_step = 8 * 1024 * 1024;
constexpr std::chrono::seconds trim_interval{10};

awaitable<void> return_freed_memory() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t free_at_last_trim = 0;
  for (;;) {
    timer.expires_after(trim_interval);
    co_await timer.async_wait(use_awaitable);
    const std::size_t free_bytes = mallinfo2().fordblks;
    if (free_bytes > free_at_last_trim + trim_step) {
      malloc_trim(0);
      free_at_last_trim = free_bytes;
    } else if (free_bytes < free_at_last_trim) {
      free_at_last_trim = free_bytes;
    }
  }
}

// The trimming task ends only through a bug; the service runs on without it, and says so.
void report_trim_failure(std::exception_ptr e) {
  report_exception("memory trimming stopped", e);
}

// The start-up records: level 10, no tags, the path as UTF-8 text.
constexpr std::uint8_t kStartupLevel = 10;
constexpr std::string_view kHttpServerName = "Boost.Beast HTTP/1.1 server";
constexpr std::string_view kLogSource = "kova_runner_rhai_ui";

awaitable<MaybeFailure> bind_unix_socket(const std::string& path, const http::Router& router,
                                         const std::shared_ptr<logger::Logger>& log, Runtime& rt) {
  auto executor = co_await asio::this_coro::executor;

  // 1. Remove whatever non-directory file an earlier run left at the path; any failure is ignored.
  auto remove_stale = [path]() -> MaybeFailure {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    return std::nullopt;
  };
  co_await on_blocking_pool(rt.blocking, std::move(remove_stale));

  // 2. Make sure the parent directory, the service's socket directory, exists.
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    auto create_parent = [parent]() -> MaybeFailure {
      if (auto ec = sockets::create_dirs(parent, sockets::service_dir_mode))
        return Failure{error_text(ec)};
      return std::nullopt;
    };
    if (auto failure = co_await on_blocking_pool(rt.blocking, std::move(create_parent))) {
      co_return failure;
    }
  }

  // 3. Bind and listen.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    co_return Failure{"path must be shorter than SUN_LEN"};
  unix_acceptor acceptor(executor);
  error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(unix_endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Failure{error_text(ec)};

  // 4. Owner and group may connect, nobody else, whatever the umask gave the file.
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    acceptor.close(ec);
    co_return os_failure(err);
  }
  log->log(logger::LogEntry(sockets::service_name, kStartupLevel,
                            std::string(kHttpServerName) + " bound to " + utf8_lossy(path)));

  // 5. Serve until the listener stops working.
  if (auto serve_ec = co_await http::serve(acceptor, router, rt.workers))
    co_return Failure{error_text(serve_ec)};
  co_return std::nullopt;
}

// The log tree must be the service user's alone: its root (which may be a link to a directory of
// the user's elsewhere), each source's directory and the day's file, where they exist already.
// Another account able to change it, or a link planted in it, could send the records anywhere.
MaybeFailure check_log_tree(const std::filesystem::path& root) {
  auto refused = [](std::string_view what, const std::filesystem::path& p, const std::string& why) {
    return Failure{std::string(what) + " " + utf8_lossy(p.native()) + " is " + why};
  };
  if (auto why = sockets::untrusted_dir(root.native(), sockets::Link::follow)) {
    return refused("log directory", root, *why);
  }
  for (std::string_view src : {kLogSource, sockets::service_name}) {
    auto dir = logger::src_to_dir(root, src);
    auto file = logger::src_to_path(root, src);
    if (!dir || !file) continue;
    if (auto why = sockets::untrusted_dir(dir->native(), sockets::Link::refuse)) {
      return refused("log directory", *dir, *why);
    }
    struct stat st;
    if (::lstat(file->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return refused("log file", *file,
                     S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    }
  }
  return std::nullopt;
}

awaitable<MaybeFailure> start_logged(const std::shared_ptr<logger::Logger>& log, Runtime& rt) {
  // Host names, framing parents and the token: a value that cannot be used stops the start.
  auto policy = std::make_shared<http::AccessPolicy>();
  auto load_policy = [policy]() -> MaybeFailure {
    if (auto problem = http::load_access_policy(*policy)) return Failure{*problem};
    return std::nullopt;
  };
  if (auto failure = co_await on_blocking_pool(rt.blocking, std::move(load_policy)))
    co_return failure;

  http::Router router = routes::router(*policy);
  router.merge(proxy::router());
  router.guard(std::move(*policy));

  auto path = sockets::socket_path(sockets::service_name, "ui");
  if (!path) co_return Failure{path.error().message};

  log->log(logger::LogEntry(
      kLogSource, kStartupLevel,
      "kova_runner_rhai_ui v" + std::string(version) + " binding to " + utf8_lossy(*path)));
  co_return co_await bind_unix_socket(*path, router, log, rt);
}

awaitable<MaybeFailure> start(Runtime& rt) {
  // The logger comes first, before the router and before any directory exists.
  const logger::LoggerConfig config = logger::LoggerConfig::defaults();
  const std::filesystem::path log_root = config.root;
  auto made = logger::Logger::create(config);
  if (!made) co_return Failure{"logger init failed: " + made.error().message()};
  std::shared_ptr<logger::Logger> log = std::move(made).value();

  // Nothing is logged into a tree another account could redirect. A few status calls, made
  // here rather than on the blocking pool, like the socket directory's in start_logged.
  MaybeFailure failure = check_log_tree(log_root);
  if (!failure) failure = co_await start_logged(log, rt);
  // Reached only when start-up failed or serving ended: write what was logged before exiting.
  log->shutdown();
  co_return failure;
}

}  // namespace
}  // namespace kova

// Every connection holds a descriptor: use all the system allows this process, not the
// customary soft limit of 1,024.
static void raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

int main() {
  using namespace kova;
  std::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<asio::thread_pool> blocking;
  try {
    for (unsigned i = 0; i < workers; ++i)
      contexts.push_back(std::make_unique<asio::io_context>(1));
    blocking.emplace(2);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  Runtime rt{*blocking, {}};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& ctx : contexts) {
    rt.workers.push_back(ctx->get_executor());
    keep_running.push_back(asio::make_work_guard(*ctx));
  }

  asio::co_spawn(*blocking, return_freed_memory(), report_trim_failure);

  MaybeFailure failure;
  asio::co_spawn(*contexts[0], start(rt), [&](std::exception_ptr e, MaybeFailure f) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        f = Failure{ex.what()};
      }
    }
    failure = std::move(f);
    for (auto& ctx : contexts) ctx->stop();
  });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&, i] { contexts[i]->run(); });
  contexts[0]->run();
  for (auto& t : threads) t.join();

  if (failure) {
    std::fprintf(stderr, "Error: %s\n", failure->message.c_str());
    return 1;
  }
  return 0;
}
