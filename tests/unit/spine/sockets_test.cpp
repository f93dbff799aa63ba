// Socket directory layout: where the sockets live for each environment, and what is created.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sockets.hpp"
#include "temp_dir.hpp"

namespace kova::sockets {
namespace {

namespace fs = std::filesystem;

// Each test starts with HOME and KOVA_SOCKET_DIR unset, in a fresh temporary working directory;
// the process's environment and directory are restored afterwards.
class SocketLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "KOVA_SOCKET_DIR"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
      ::unsetenv(name);
    }
    old_cwd_ = fs::current_path();
    tmp_ = dir_.emplace().path();
    fs::current_path(tmp_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    dir_.reset();
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  fs::path tmp_;

 private:
  std::optional<kova::test::TempDir> dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path old_cwd_;
};

TEST_F(SocketLayout, WorkedExamples) {
  const struct {
    const char* name;
    std::optional<std::string> home, dir;
    const char* socket_dir, *runner;
  } cases[] = {
      {"home", "/home/alice", std::nullopt, "/home/alice/kova/var/sockets",
       "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
      {"home with trailing slash", "/home/alice/", std::nullopt, "/home/alice/kova/var/sockets",
       "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
      {"socket dir wins", "/home/alice", "/run/svc", "/run/svc", "/run/svc/kova_runner_rhai/rpc.sock"},
      {"socket dir without home", std::nullopt, "/run/svc/", "/run/svc/", "/run/svc/kova_runner_rhai/rpc.sock"},
      {"socket dir taken as is", "/home/alice", " ~/s ", " ~/s ", " ~/s /kova_runner_rhai/rpc.sock"},
      {"empty socket dir is relative", "/home/alice", "", "", "kova_runner_rhai/rpc.sock"},
      {"socket dir not UTF-8 is ignored", "/home/alice", "/run/\xFF", "/home/alice/kova/var/sockets",
       "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
  };
  for (const auto& c : cases) {
    ::unsetenv("HOME");
    ::unsetenv("KOVA_SOCKET_DIR");
    if (c.home) set("HOME", *c.home);
    if (c.dir) set("KOVA_SOCKET_DIR", *c.dir);
    EXPECT_EQ(socket_dir(), c.socket_dir) << c.name;
    EXPECT_EQ(runner_rpc_socket(), c.runner) << c.name;
  }
}

TEST_F(SocketLayout, UiSocketPathCreatesTheServiceDirectory) {
  set("HOME", (tmp_ / "home").string());
  auto path = socket_path("kova_runner_rhai", "ui");
  ASSERT_TRUE(path) << path.error().message();
  fs::path service = tmp_ / "home/kova/var/sockets/kova_runner_rhai";
  EXPECT_EQ(*path, (service / "ui.sock").string());
  EXPECT_TRUE(fs::is_directory(service));
  EXPECT_EQ(runner_rpc_socket(), (service / "rpc.sock").string());
  EXPECT_FALSE(fs::exists(service / "ui.sock"));
  // Calling again with everything in place is fine.
  EXPECT_TRUE(socket_path("kova_runner_rhai", "ui"));
}

TEST_F(SocketLayout, NewDirectoriesFollowTheUmask) {
  set("KOVA_SOCKET_DIR", (tmp_ / "a/b").string());
  mode_t old = ::umask(027);
  auto dir = service_socket_dir("svc");
  ::umask(old);
  ASSERT_TRUE(dir);
  for (const char* p : {"a", "a/b", "a/b/svc"}) {
    struct stat st;
    ASSERT_EQ(::stat((tmp_ / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
}

TEST_F(SocketLayout, EmptySocketDirGivesPathsRelativeToTheWorkingDirectory) {
  set("HOME", "/nonexistent");
  set("KOVA_SOCKET_DIR", "");
  auto path = socket_path("kova_runner_rhai", "ui");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "kova_runner_rhai/ui.sock");
  EXPECT_TRUE(fs::is_directory(tmp_ / "kova_runner_rhai"));
  EXPECT_EQ(runner_rpc_socket(), "kova_runner_rhai/rpc.sock");
}

TEST_F(SocketLayout, AFileInTheWayIsAnError) {
  std::ofstream(tmp_ / "blocker") << "x";
  set("KOVA_SOCKET_DIR", (tmp_ / "blocker").string());
  EXPECT_FALSE(service_socket_dir("kova_runner_rhai"));
  EXPECT_FALSE(socket_path("kova_runner_rhai", "ui"));
  std::ofstream(tmp_ / "kova_runner_rhai") << "x";
  set("KOVA_SOCKET_DIR", tmp_.string());
  EXPECT_FALSE(service_socket_dir("kova_runner_rhai"));
}

// Not in the fixture: a death test's child reruns the test and never reaches TearDown.
TEST(SocketDir, NoUsableHomeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "KOVA_SOCKET_DIR"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  EXPECT_EXIT(socket_dir(), ::testing::ExitedWithCode(101), "HOME must be set");
  ::setenv("HOME", "/home/\xFF", 1);
  ::setenv("KOVA_SOCKET_DIR", "/run/\xFE", 1);
  EXPECT_EXIT(runner_rpc_socket(), ::testing::ExitedWithCode(101), "HOME must be set");
  for (auto& [name, value] : saved) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kova::sockets
