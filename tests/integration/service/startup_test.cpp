// Start-up and process life: where the socket goes, what is replaced, how failures end the
// process, and that a lack of file descriptors only pauses accepting.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "file_modes.hpp"
#include "service.hpp"

namespace kova::test {
namespace {

// Leaves a socket file behind at `path`, as a killed process would.
void stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

bool healthy(const fs::path& socket) {
  return status_of(round_trip(socket, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")) == 200;
}

// The user label on the page served at `socket`.
std::string page_user(const fs::path& socket) {
  std::string page = round_trip(socket, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string icon = "bi-person-fill me-1\"></i>";
  auto at = page.find(icon);
  if (at == std::string::npos) return "?";
  at += icon.size();
  return page.substr(at, page.find('<', at) - at);
}

bool socket_file_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class Startup : public ::testing::Test {
 protected:
  TempDir root;
  ServiceOptions options = default_options(root);
  fs::path socket = ui_socket(root / "sock");
};

TEST_F(Startup, CreatesMissingDirectoriesAndServes) {
  options.env["KOVA_SOCKET_DIR"] = (root / "deep/er/sock").string();
  Service s(options);
  fs::path sock = ui_socket(root / "deep/er/sock");
  ASSERT_TRUE(s.wait_listening(sock)) << s.err();
  EXPECT_TRUE(socket_file_at(sock));
  EXPECT_TRUE(healthy(sock));
}

TEST_F(Startup, ReplacesAStaleSocketOrARegularFile) {
  fs::create_directories(socket.parent_path());
  for (bool regular : {false, true}) {
    if (regular)
      std::ofstream(socket) << "left over";
    else
      stale_socket(socket);
    Service s(options);
    ASSERT_TRUE(s.wait_listening(socket)) << (regular ? "regular file" : "stale socket");
    EXPECT_TRUE(socket_file_at(socket));
    EXPECT_TRUE(healthy(socket));
    s.signal(SIGKILL);
    s.wait_exit();
    fs::remove(socket);
  }
}

TEST_F(Startup, DirectoryInTheWayIsAnErrorExit) {
  fs::create_directories(socket / "inside");
  Service s(options);
  auto status = s.wait_exit();
  ASSERT_TRUE(status) << "the service kept running";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  std::string err = s.err();
  EXPECT_TRUE(std::regex_match(err, std::regex("Error: [^\n]+ \\(os error [0-9]+\\)\n"))) << err;
  EXPECT_EQ(s.out(), "");
  EXPECT_TRUE(fs::is_directory(socket / "inside"));
}

TEST_F(Startup, UnusableSocketDirectoryIsAnErrorExit) {
  std::ofstream(root / "file") << "x";
  options.env["KOVA_SOCKET_DIR"] = (root / "file").string();
  Service s(options);
  auto status = s.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(s.err().starts_with("Error: "));
}

TEST_F(Startup, SocketModeIs0660WhateverTheUmask) {
  options.umask = 0;
  Service s(options);
  ASSERT_TRUE(s.wait_listening(socket));
  EXPECT_EQ(mode_text(socket), "0660");
  // So does the directory it created for the socket, the umask notwithstanding.
  EXPECT_EQ(mode_text(socket.parent_path()), "0750");
}

TEST_F(Startup, WithoutAUsableHomeItStopsWith101) {
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> cases = {
      {"nothing set", {}},
      {"home not UTF-8", {{"HOME", "/home/\xFF"}}},
      {"both not UTF-8", {{"HOME", "/home/\xFF"}, {"KOVA_SOCKET_DIR", "/run/\xFE"}}},
  };
  for (const auto& [name, env] : cases) {
    options.env = env;
    options.env["USER"] = "tester";
    Service s(options);
    auto status = s.wait_exit();
    ASSERT_TRUE(status) << name;
    ASSERT_TRUE(WIFEXITED(*status)) << name;
    EXPECT_EQ(WEXITSTATUS(*status), 101) << name;
    EXPECT_NE(s.err().find("HOME must be set"), std::string::npos) << name;
  }
}

TEST_F(Startup, SocketDirectoryVariableWinsUnlessNotUtf8) {
  {
    Service s(options);
    ASSERT_TRUE(s.wait_listening(socket));
    EXPECT_FALSE(fs::exists(root / "home/kova/var/sockets"));
  }
  options.env["KOVA_SOCKET_DIR"] = (root / "sock\xFF").string();
  Service s(options);
  fs::path home_socket = ui_socket(root / "home/kova/var/sockets");
  ASSERT_TRUE(s.wait_listening(home_socket)) << s.err();
  EXPECT_TRUE(healthy(home_socket));
  EXPECT_FALSE(fs::exists(root / "sock\xFF"));
}

TEST_F(Startup, EmptySocketDirectoryMeansTheWorkingDirectory) {
  fs::create_directories(root / "work");
  options.env["KOVA_SOCKET_DIR"] = "";
  options.cwd = root / "work";
  Service s(options);
  fs::path sock = root / "work/kova_runner_rhai/ui.sock";
  ASSERT_TRUE(s.wait_listening(sock)) << s.err();
  EXPECT_TRUE(healthy(sock));
}

TEST_F(Startup, ASecondInstanceTakesThePathOver) {
  options.env["USER"] = "first";
  Service first(options);
  ASSERT_TRUE(first.wait_listening(socket));
  ASSERT_EQ(page_user(socket), "first");

  options.env["USER"] = "second";
  Service second(options);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (page_user(socket) != "second" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(page_user(socket), "second");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page_user(socket), "second");
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

TEST_F(Startup, SigtermLeavesTheSocketAndWritesNothing) {
  Service s(options);
  ASSERT_TRUE(s.wait_listening(socket));
  ASSERT_TRUE(healthy(socket));
  s.signal(SIGTERM);
  auto status = s.wait_exit();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_TRUE(socket_file_at(socket));
  EXPECT_EQ(s.out(), "");
  EXPECT_EQ(s.err(), "");
  // The next start replaces it.
  Service next(options);
  ASSERT_TRUE(next.wait_listening(socket));
  EXPECT_TRUE(healthy(socket));
}

// Which executable serves, and what it says, by the backend asked for and whether the kernel
// lets the process use io_uring (refused here as container runtimes refuse it).
TEST_F(Startup, FallsBackToEpollWhenIoUringIsRefused) {
  // An io_uring build has its epoll twin beside it.
  if (!fs::exists(service_binary().parent_path() / "kova_runner_rhai_ui_epoll")) {
    GTEST_SKIP() << service_binary() << " serves with epoll only";
  }
  const std::string refused = "io_uring is not available (Operation not permitted (os error 1))";
  struct Case {
    const char* backend;  // KOVA_UI_IO_BACKEND, or unset
    bool refuse;
    const char* serving;  // the executable that serves, or nullptr for an error exit
    std::string err;
  };
  const Case cases[] = {
      {nullptr, false, "kova_runner_rhai_ui", ""},
      {nullptr, true, "kova_runner_rhai_ui_epoll",
       "kova_runner_rhai_ui: " + refused + "; serving with epoll instead\n"},
      {"auto", true, "kova_runner_rhai_ui_epoll",
       "kova_runner_rhai_ui: " + refused + "; serving with epoll instead\n"},
      {"epoll", false, "kova_runner_rhai_ui_epoll", ""},
      {"io_uring", false, "kova_runner_rhai_ui", ""},
      {"io_uring", true, nullptr,
       "Error: " + refused + " and KOVA_UI_IO_BACKEND=io_uring requires it\n"},
      {"fast", false, nullptr,
       "Error: KOVA_UI_IO_BACKEND must be auto, io_uring or epoll, not \"fast\"\n"},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.backend ? c.backend : "(unset)") + (c.refuse ? ", io_uring refused" : "");
    TempDir dir;
    ServiceOptions o = default_options(dir);
    o.env.erase("KOVA_UI_IO_BACKEND");
    if (c.backend) o.env["KOVA_UI_IO_BACKEND"] = c.backend;
    o.refuse_io_uring = c.refuse;
    const fs::path sock = ui_socket(dir / "sock");
    Service s(o);
    if (!c.serving) {
      const auto status = s.wait_exit();
      ASSERT_TRUE(status) << name;
      EXPECT_EQ(WEXITSTATUS(*status), 1) << name;
      EXPECT_EQ(s.err(), c.err) << name;
      continue;
    }
    ASSERT_TRUE(s.wait_listening(sock)) << name << ": " << s.err();
    EXPECT_TRUE(healthy(sock)) << name;
    EXPECT_EQ(status_of(round_trip(sock,
                                   "GET /static/css/bootstrap.min.css HTTP/1.1\r\n"
                                   "Connection: close\r\n\r\n")),
              200)
        << name;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(s.pid()) + "/exe").filename(), c.serving)
        << name;
    s.signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit()) << name;
    EXPECT_EQ(s.err(), c.err) << name;
  }
}

TEST_F(Startup, KeepsServingAfterRunningOutOfFileDescriptors) {
  int baseline;
  {
    Service probe(options);
    ASSERT_TRUE(probe.wait_listening(socket));
    ASSERT_TRUE(healthy(socket));
    baseline = probe.open_files();
    ASSERT_GT(baseline, 0);
  }
  options.max_files = baseline + 4;
  Service s(options);
  ASSERT_TRUE(s.wait_listening(socket));
  ASSERT_TRUE(healthy(socket));
  double cpu_before = s.cpu_seconds();

  // Far more clients than descriptors: the first few are accepted, the rest wait in the backlog
  // while accepting fails.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(socket, 500ms));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // The last one is not accepted while the descriptors are used up.
  ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(clients.back()->response()) << "served although descriptors were used up";
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(s.running());
  double busy = s.cpu_seconds() - cpu_before;
  EXPECT_LT(busy, 0.3) << "accept loop spun for " << busy << " s of CPU in 3 s";

  clients.clear();
  auto until = std::chrono::steady_clock::now() + 15s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until) {
    served = healthy(socket);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(s.running());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(healthy(socket)) << i;
}

}  // namespace
}  // namespace kova::test
