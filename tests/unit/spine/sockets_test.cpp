// Socket directory layout: where the sockets live for each environment, and what is created.
#include "sockets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "file_modes.hpp"
#include "temp_dir.hpp"

namespace kova::sockets {
namespace {

namespace fs = std::filesystem;
using kova::test::mode_text;

// Each test starts with HOME and KOVA_SOCKET_DIR unset, in a fresh temporary working directory;
// the process's environment and directory are restored afterwards.
class SocketLayout : public ::testing::Test {
 protected:
  // Both variables are saved and then unset, so each case sets only what it needs and nothing
  // leaks in from the shell.
  void SetUp() override {
    for (const char* name : {"HOME", "KOVA_SOCKET_DIR"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
      ::unsetenv(name);
    }
    old_cwd_ = fs::current_path();
    // The working directory becomes the temporary one, so paths resolved against an empty socket
    // directory land inside it.
    tmp_ = dir_.emplace().path();
    fs::current_path(tmp_);
  }
  void TearDown() override {
    // The working directory is restored before the temporary directory is destroyed, so the
    // process is never left inside a removed directory.
    fs::current_path(old_cwd_);
    dir_.reset();
    // A variable that was absent before the test is unset again rather than set to an empty value.
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  // The overwrite flag is 1, so a value set earlier in the same test is replaced.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  fs::path tmp_;

 private:
  // Held in an optional so SetUp creates the directory and TearDown removes it at points the
  // fixture chooses.
  std::optional<kova::test::TempDir> dir_;
  // The names point to string literals, so the stored pointers stay valid after SetUp returns.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path old_cwd_;
};

TEST_F(SocketLayout, WorkedExamples) {
  const struct {
    const char* name;
    std::optional<std::string> home, dir;
    // KOVA_SOCKET_DIR is used verbatim when set and valid UTF-8, even if empty, padded or holding
    // a tilde; otherwise HOME plus kova/var/sockets is used, with HOME's trailing slash dropped.
    const char *socket_dir, *runner;
  } cases[] = {
      {"home", "/home/alice", std::nullopt, "/home/alice/kova/var/sockets",
       "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
      {"home with trailing slash", "/home/alice/", std::nullopt, "/home/alice/kova/var/sockets",
       "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
      {"socket dir wins", "/home/alice", "/run/svc", "/run/svc",
       "/run/svc/kova_runner_rhai/rpc.sock"},
      {"socket dir without home", std::nullopt, "/run/svc/", "/run/svc/",
       "/run/svc/kova_runner_rhai/rpc.sock"},
      {"socket dir taken as is", "/home/alice", " ~/s ", " ~/s ",
       " ~/s /kova_runner_rhai/rpc.sock"},
      {"empty socket dir is relative", "/home/alice", "", "", "kova_runner_rhai/rpc.sock"},
      {"socket dir not UTF-8 is ignored", "/home/alice", "/run/\xFF",
       "/home/alice/kova/var/sockets", "/home/alice/kova/var/sockets/kova_runner_rhai/rpc.sock"},
  };
  // Both variables are cleared on every pass, so an unset field really means unset rather than the
  // previous case's value.
  for (const auto& c : cases) {
    ::unsetenv("HOME");
    ::unsetenv("KOVA_SOCKET_DIR");
    if (c.home) set("HOME", *c.home);
    if (c.dir) set("KOVA_SOCKET_DIR", *c.dir);
    EXPECT_EQ(socket_dir(), c.socket_dir) << c.name;
    // Joining adds no slash after an empty directory or one already ending in a slash: "" gives
    // kova_runner_rhai/rpc.sock.
    EXPECT_EQ(runner_rpc_socket(), c.runner) << c.name;
  }
}

TEST_F(SocketLayout, UiSocketPathCreatesTheServiceDirectory) {
  set("HOME", (tmp_ / "home").string());
  // socket_path creates the service directory on the way but never the socket file itself.
  auto path = socket_path("kova_runner_rhai", "ui");
  ASSERT_TRUE(path) << path.error().message;
  fs::path service = tmp_ / "home/kova/var/sockets/kova_runner_rhai";
  EXPECT_EQ(*path, (service / "ui.sock").string());
  EXPECT_TRUE(fs::is_directory(service));
  EXPECT_EQ(runner_rpc_socket(), (service / "rpc.sock").string());
  EXPECT_FALSE(fs::exists(service / "ui.sock"));
  // Calling again with everything in place is fine.
  EXPECT_TRUE(socket_path("kova_runner_rhai", "ui"));
}

// Every directory start-up makes is its user's alone, whatever the umask; the service's own
// directory lets the group in so that a proxy in it can reach the socket.
TEST_F(SocketLayout, NewDirectoriesArePrivateWhateverTheUmask) {
  // Under umask 0277 a plain mkdir of 0700 would give 0500, so the expected modes show that they
  // are set explicitly rather than left to the umask.
  for (const mode_t mask : {mode_t{027}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path base = tmp_ / std::to_string(mask);
    set("KOVA_SOCKET_DIR", (base / "a/b").string());
    // The lambda limits the umask change to the call, so the checks that follow run under the
    // process's usual umask.
    auto dir = [&] {
      kova::test::UmaskScope scope(mask);
      return service_socket_dir("svc");
    }();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(mode_text(base / "a"), "0700");
    EXPECT_EQ(mode_text(base / "a/b"), "0700");
    EXPECT_EQ(mode_text(base / "a/b/svc"), "0750");
  }
}

TEST_F(SocketLayout, CreateDirsSetsTheModeOfWhatItCreatesOnly) {
  fs::create_directories(tmp_ / "mine");
  fs::permissions(tmp_ / "mine", fs::perms(0711));
  {
    kova::test::UmaskScope scope(0);
    // The first call creates both x and y: the directory in between gets 0700 and only the last
    // one gets the requested mode.
    EXPECT_FALSE(create_dirs((tmp_ / "mine/x/y").string(), 0750));
    // Calls with a different mode or a trailing slash succeed and leave the existing directory's
    // mode alone.
    EXPECT_FALSE(create_dirs((tmp_ / "mine/x/y").string(), 0700));  // exists: left as it is
    EXPECT_FALSE(create_dirs((tmp_ / "mine/x/y/").string(), 0700));
  }
  EXPECT_EQ(mode_text(tmp_ / "mine"), "0711");
  EXPECT_EQ(mode_text(tmp_ / "mine/x"), "0700");
  EXPECT_EQ(mode_text(tmp_ / "mine/x/y"), "0750");

  std::ofstream(tmp_ / "file") << "x";
  // The error code is EEXIST when the path itself is a file and ENOTDIR when a file stands on the
  // way; an empty path returns no error.
  EXPECT_EQ(create_dirs((tmp_ / "file").string(), 0700).value(), EEXIST);
  EXPECT_EQ(create_dirs((tmp_ / "file/below").string(), 0700).value(), ENOTDIR);
  EXPECT_FALSE(create_dirs("", 0700));
}

TEST_F(SocketLayout, UntrustedDirectories) {
  // Cases whose directory must belong to another user run only when stranger() yields one, because
  // chown to them must succeed.
  const auto nobody = kova::test::stranger();
  const auto dir = kova::test::make_dir;
  auto theirs = [&](const fs::path& p) {
    dir(p, 0700);
    ASSERT_EQ(::chown(p.c_str(), nobody->uid, nobody->gid), 0);
  };
  auto link_to = [](const fs::path& target) {
    return [target](const fs::path& p) { fs::create_directory_symlink(target, p); };
  };
  const std::string by_others =
      "owned by another user (uid " + (nobody ? std::to_string(nobody->uid) : "") + ")";
  const struct {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path&)> arrange;
    Link link;
    // nullopt means accepted, missing or not a directory; anything else is the reason shown, with
    // the mode in four octal digits so the sticky bit of 1777 shows.
    std::optional<std::string> reason;
  } cases[] = {
      {"own, private", false, [&](const fs::path& p) { dir(p, 0700); }, Link::follow, std::nullopt},
      {"own, as mkdir -p leaves it under umask 022", false,
       [&](const fs::path& p) { dir(p, 0755); }, Link::follow, std::nullopt},
      {"own, group may enter", false, [&](const fs::path& p) { dir(p, 0750); }, Link::refuse,
       std::nullopt},
      {"group may write", false, [&](const fs::path& p) { dir(p, 0775); }, Link::follow,
       "writable by group or others (mode 0775)"},
      {"others may write", false, [&](const fs::path& p) { dir(p, 0757); }, Link::follow,
       "writable by group or others (mode 0757)"},
      {"shared like /tmp", false, [&](const fs::path& p) { dir(p, 01777); }, Link::follow,
       "writable by group or others (mode 1777)"},
      {"missing", false, [](const fs::path&) {}, Link::follow, std::nullopt},
      {"not a directory", false, [](const fs::path& p) { std::ofstream(p) << "x"; }, Link::follow,
       std::nullopt},
      {"link to an own private directory", false, link_to(tmp_ / "private"), Link::follow,
       std::nullopt},
      {"link where none may be", false, link_to(tmp_ / "private"), Link::refuse, "a symbolic link"},
      {"link to a directory others may write", false, link_to(tmp_ / "open"), Link::follow,
       "writable by group or others (mode 0777)"},
      {"owned by another user", true, theirs, Link::follow, by_others},
      {"link into another user's directory", true, link_to(tmp_ / "theirs"), Link::follow,
       by_others},
  };
  // The link targets are made before the loop, since link cases only create the symlink.
  dir(tmp_ / "private", 0700);
  dir(tmp_ / "open", 0777);
  if (nobody) theirs(tmp_ / "theirs");
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !nobody) continue;
    SCOPED_TRACE(c.name);
    // Each case gets a fresh path of its own (case0, case1, ...), so arrangements never collide.
    const fs::path p = tmp_ / ("case" + std::to_string(n++));
    c.arrange(p);
    EXPECT_EQ(untrusted_dir(p.string(), c.link), c.reason);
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
  // A file where the socket directory would be fails both calls; the second setup puts the file
  // where the service directory would be.
  EXPECT_FALSE(service_socket_dir("kova_runner_rhai"));
  EXPECT_FALSE(socket_path("kova_runner_rhai", "ui"));
  std::ofstream(tmp_ / "kova_runner_rhai") << "x";
  set("KOVA_SOCKET_DIR", tmp_.string());
  EXPECT_FALSE(service_socket_dir("kova_runner_rhai"));
}

// Not in the fixture: a death test's child reruns the test and never reaches TearDown.
TEST(SocketDir, NoUsableHomeStopsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check, so the child starts from
  // the test's beginning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "KOVA_SOCKET_DIR"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  // With HOME unset the process exits with code 101 and writes this message to stderr.
  EXPECT_EXIT(socket_dir(), ::testing::ExitedWithCode(101), "HOME must be set");
  ::setenv("HOME", "/home/\xFF", 1);
  ::setenv("KOVA_SOCKET_DIR", "/run/\xFE", 1);
  EXPECT_EXIT(runner_rpc_socket(), ::testing::ExitedWithCode(101), "HOME must be set");
  // Restored by hand, since this test does not use the fixture.
  for (auto& [name, value] : saved) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kova::sockets
