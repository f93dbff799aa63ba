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

TEST_F(Startup, KeepsServingAfterRunningOutOfFileDescriptors) {
  // The limit leaves a few descriptors beyond what a fresh process holds, with slack for what it
  // opens later (worker threads, log files); the clients are then counted from what the serving
  // process itself holds once it has answered, so the budget never rests on the probe alone.
  int baseline;
  {
    Service probe(options);
    ASSERT_TRUE(probe.wait_listening(socket));
    ASSERT_TRUE(healthy(socket));
    baseline = probe.open_files();
    ASSERT_GT(baseline, 0);
  }
  const int limit = baseline + 12;
  options.max_files = limit;
  Service s(options);
  ASSERT_TRUE(s.wait_listening(socket));
  ASSERT_TRUE(healthy(socket));
  std::this_thread::sleep_for(200ms);  // the answered client's descriptor is closed
  const int spare = limit - s.open_files();
  ASSERT_GT(spare, 0) << "no descriptor left for a client at a limit of " << limit;
  double cpu_before = s.cpu_seconds();

  // Far more clients than descriptors: the first few are accepted, the rest wait in the backlog
  // while accepting fails.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < spare + 36; ++i) {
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
