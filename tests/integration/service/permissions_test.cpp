// What the service leaves on disk and what it refuses to use: the directories it makes are its
// user's alone whatever the umask, and a socket or log directory another account could change,
// or a link planted in the log tree, stops the start with a clear error before anything is used.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "file_modes.hpp"
#include "logger/entry.hpp"
#include "service.hpp"

namespace kova::test {
namespace {

// Reads the whole file as bytes. It gives an empty string when the file cannot be opened, which is
// enough for comparing a file's contents before and after a start.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload makes a missing or unreadable directory give an empty list instead of
// throwing. wait_until relies on this while it polls for log directories that do not exist yet,
// and nothing_inside relies on it to mean nothing was created.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) files.push_back(f.path());
  return files;
}

// Checks `done` before the clock, so a condition that already holds passes at once. Otherwise it
// polls every 20 ms and gives false once `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs a command as nobody (no supplementary groups); its exit status, or -1.
int as_stranger(std::vector<std::string> command) {
  // setpriv sets both the real and effective ids to nobody and nogroup and drops all supplementary
  // groups. The command can then reach nothing through the test process's own groups.
  std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Silences the child's stderr so that the expected failures of rm and ln do not clutter the
    // test output. If setpriv cannot be run, the child exits with 127.
    std::freopen("/dev/null", "w", stderr);
    ::execvp("setpriv", args.data());
    ::_exit(127);
  }
  int status = 0;
  // A failed wait or a child ended by a signal gives -1. The caller treats that the same as any
  // nonzero status.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

fs::path log_root(const TempDir& root) {
  return root / "home/kova/var/logs";
}

// The daily log file names a start may use: today's, and tomorrow's should the day end meanwhile.
std::vector<std::string> todays_log_names() {
  // Looks ten minutes ahead. At 23:55 the two labels differ, so both names are returned, and a
  // start that crosses midnight still meets a planted link.
  const std::uint32_t now = logger::epoch_now();
  std::vector<std::string> names = {logger::epoch_to_date_label(now) + ".log"};
  const std::string later = logger::epoch_to_date_label(now + 600) + ".log";
  if (later != names[0]) names.push_back(later);
  return names;
}

TEST(Permissions, EverythingCreatedIsPrivateWhateverTheUmask) {
  TempDir root;
  ServiceOptions options = default_options(root);
  // The socket directory sits three levels below root, so run and run/user are made by the service
  // itself and their modes are checked too.
  options.env["KOVA_SOCKET_DIR"] = (root / "run/user/sock").string();
  // With umask 0, the creation mode the service asks for is the mode it gets. A loose mode in any
  // request shows up in the expected table below.
  options.umask = 0;
  Service s(options);
  const fs::path socket = ui_socket(root / "run/user/sock");
  ASSERT_TRUE(s.wait_listening(socket)) << s.err();
  const fs::path logs = log_root(root);
  // Log files appear some time after the socket listens, so the test polls for them rather than
  // checking once.
  ASSERT_TRUE(wait_until([&] {
    return !files_in(logs / "kova_runner_rhai_ui").empty() &&
           !files_in(logs / "kova_runner_rhai").empty();
  })) << "no log files";

  // The runner directory and the socket allow group access (0750 and 0660), so the group may
  // search and connect but not create or remove entries. Everything else is owner only.
  const std::pair<fs::path, const char*> expected[] = {
      {root / "run", "0700"},
      {root / "run/user", "0700"},
      {root / "run/user/sock", "0700"},
      {root / "run/user/sock/kova_runner_rhai", "0750"},
      {socket, "0660"},
      {root / "home/kova", "0700"},
      {root / "home/kova/var", "0700"},
      {logs, "0700"},
      {logs / "kova_runner_rhai_ui", "0700"},
      {logs / "kova_runner_rhai", "0700"},
      {files_in(logs / "kova_runner_rhai_ui").at(0), "0600"},
      {files_in(logs / "kova_runner_rhai").at(0), "0600"},
  };
  // mode_text gives the octal mode as text, or "missing" for an absent path, as the check after
  // the attempts uses.
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_text(path), mode) << path;
  EXPECT_TRUE(s.running());
}

// Under the umask that once left everything open to all, another account can no longer swap
// the socket for its own listener or plant a link in the log tree.
TEST(Permissions, AnotherAccountCanNeitherReplaceTheSocketNorPlantLinks) {
  // stranger() gives another account's ids, or nothing when this process cannot act as another
  // user.
  if (!stranger()) GTEST_SKIP() << "needs root to act as nobody";
  TempDir root;
  ServiceOptions options = default_options(root);
  // Only the service's own directories stand between nobody and its files.
  fs::permissions(root.path(), fs::perms(0755));
  fs::permissions(root / "home", fs::perms(0755));
  options.umask = 0;
  Service s(options);
  const fs::path socket = ui_socket(root / "sock");
  ASSERT_TRUE(s.wait_listening(socket)) << s.err();
  const fs::path logs = log_root(root);
  ASSERT_TRUE(wait_until([&] { return !files_in(logs / "kova_runner_rhai_ui").empty(); }))
      << "no log file";
  const fs::path log_file = files_in(logs / "kova_runner_rhai_ui").at(0);

  // Each command would either remove the socket or log file, so it could be replaced, or plant a
  // link inside a service directory. Every one must exit nonzero.
  const std::vector<std::vector<std::string>> attempts = {
      {"rm", "-f", socket.string()},
      {"ln", "-s", "/etc/passwd", (root / "sock/kova_runner_rhai/ui.planted").string()},
      {"rm", "-f", log_file.string()},
      {"ln", "-s", "/etc/passwd", (logs / "kova_runner_rhai_ui/planted.log").string()},
      {"ln", "-s", "/etc", (logs / "planted").string()},
  };
  for (const auto& command : attempts) {
    EXPECT_NE(as_stranger(command), 0) << command[0] << " " << command.back();
  }
  // After the attempts the originals keep their modes and no planted link exists, so a failure
  // cannot come from a command that did its work and still exited nonzero.
  EXPECT_EQ(mode_text(socket), "0660");
  EXPECT_EQ(mode_text(log_file), "0600");
  EXPECT_EQ(mode_text(logs / "kova_runner_rhai_ui/planted.log"), "missing");
  EXPECT_EQ(status_of(round_trip(socket, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")),
            200);
}

TEST(Permissions, UnsafeDirectoriesAndPlantedLinksStopTheStart) {
  // May be empty; cases that need another account are then skipped one by one.
  const auto other = stranger();
  struct Case {
    const char* name;
    bool needs_other_account;
    // Prepares the tree under root; gives the standard error texts the start may end with.
    std::function<std::vector<std::string>(const TempDir&)> arrange;
    // Checks that nothing was used or changed.
    std::function<void(const TempDir&)> untouched;
  };
  // Captures `dir` by value, because the returned check runs after this lambda's argument is gone.
  auto nothing_inside = [](std::string dir) {
    return [dir](const TempDir& root) { EXPECT_TRUE(files_in(root / dir).empty()) << dir; };
  };
  auto no_socket_dir = [](const TempDir& root) { EXPECT_FALSE(fs::exists(root / "sock")); };
  // lchown changes the named entry itself and never follows a link. On a plain directory it acts
  // like chown.
  auto give_away = [other](const fs::path& p) {
    ASSERT_EQ(::lchown(p.c_str(), other->uid, other->gid), 0) << p;
  };

  // Each arrange builds its tree before the service starts and returns the exact stderr texts that
  // count as the right refusal.
  const std::vector<Case> cases = {
      {"socket directory writable by others", false,
       [&](const TempDir& root) {
         make_dir(root / "sock", 0757);
         return std::vector<std::string>{"Error: socket directory " + (root / "sock").string() +
                                         " is writable by group or others (mode 0757)\n"};
       },
       nothing_inside("sock")},
      {"socket directory writable by the group", false,
       [&](const TempDir& root) {
         make_dir(root / "sock", 0770);
         return std::vector<std::string>{"Error: socket directory " + (root / "sock").string() +
                                         " is writable by group or others (mode 0770)\n"};
       },
       nothing_inside("sock")},
      {"service directory left open by an earlier umask", false,
       [&](const TempDir& root) {
         make_dir(root / "sock/kova_runner_rhai", 0777);
         return std::vector<std::string>{"Error: socket directory " +
                                         (root / "sock/kova_runner_rhai").string() +
                                         " is writable by group or others (mode 0777)\n"};
       },
       nothing_inside("sock/kova_runner_rhai")},
      {"socket directory owned by another user", true,
       [&](const TempDir& root) {
         make_dir(root / "sock", 0755);
         give_away(root / "sock");
         return std::vector<std::string>{"Error: socket directory " + (root / "sock").string() +
                                         " is owned by another user (uid " +
                                         std::to_string(other->uid) + ")\n"};
       },
       nothing_inside("sock")},
      {"service directory owned by another user", true,
       [&](const TempDir& root) {
         make_dir(root / "sock/kova_runner_rhai", 0750);
         give_away(root / "sock/kova_runner_rhai");
         return std::vector<std::string>{
             "Error: socket directory " + (root / "sock/kova_runner_rhai").string() +
             " is owned by another user (uid " + std::to_string(other->uid) + ")\n"};
       },
       nothing_inside("sock/kova_runner_rhai")},
      {"socket directory a link into another account's directory", true,
       [&](const TempDir& root) {
         make_dir(root / "theirs", 0700);
         give_away(root / "theirs");
         // The error names the link's path but reports the owner of its target, so the service's
         // check follows the link to the directory behind it.
         fs::create_directory_symlink(root / "theirs", root / "sock");
         return std::vector<std::string>{"Error: socket directory " + (root / "sock").string() +
                                         " is owned by another user (uid " +
                                         std::to_string(other->uid) + ")\n"};
       },
       nothing_inside("theirs")},
      {"log directory writable by others", false,
       [&](const TempDir& root) {
         make_dir(log_root(root), 0777);
         return std::vector<std::string>{"Error: log directory " + log_root(root).string() +
                                         " is writable by group or others (mode 0777)\n"};
       },
       [&](const TempDir& root) {
         no_socket_dir(root);
         EXPECT_TRUE(files_in(log_root(root)).empty());
       }},
      {"log source directory owned by another user", true,
       [&](const TempDir& root) {
         make_dir(log_root(root) / "kova_runner_rhai", 0700);
         give_away(log_root(root) / "kova_runner_rhai");
         return std::vector<std::string>{
             "Error: log directory " + (log_root(root) / "kova_runner_rhai").string() +
             " is owned by another user (uid " + std::to_string(other->uid) + ")\n"};
       },
       [&](const TempDir& root) {
         no_socket_dir(root);
         EXPECT_TRUE(files_in(log_root(root) / "kova_runner_rhai").empty());
       }},
      {"link planted at the day's log file", false,
       [&](const TempDir& root) {
         // The link target stands for a file the service must never write. Its text is compared
         // after the refused start.
         std::ofstream(root / "home/.profile") << "export PATH=/usr/bin\n";
         const fs::path dir = log_root(root) / "kova_runner_rhai_ui";
         make_dir(dir, 0700);
         std::vector<std::string> errors;
         // A link is planted under every name the start may use, so the refusal does not depend on
         // the time of day.
         for (const auto& name : todays_log_names()) {
           fs::create_symlink(root / "home/.profile", dir / name);
           errors.push_back("Error: log file " + (dir / name).string() + " is a symbolic link\n");
         }
         return errors;
       },
       [&](const TempDir& root) {
         no_socket_dir(root);
         EXPECT_EQ(read_text(root / "home/.profile"), "export PATH=/usr/bin\n");
       }},
  };

  // Cases that cannot run set this flag instead of skipping at once, so the remaining cases still
  // run before the test is marked skipped.
  bool skipped = false;
  for (const auto& c : cases) {
    if (c.needs_other_account && !other) {
      skipped = true;
      continue;
    }
    SCOPED_TRACE(c.name);
    TempDir root;
    ServiceOptions options = default_options(root);
    const auto errors = c.arrange(root);
    Service s(options);
    auto status = s.wait_exit();
    // wait_exit gives nothing while the service still runs. The test records a failure and goes
    // on, so that one case does not stop the others.
    if (!status) {
      ADD_FAILURE() << "the service kept running";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string err = s.err();
    // stderr must equal one of the allowed texts in full, not merely contain it.
    EXPECT_NE(std::find(errors.begin(), errors.end(), err), errors.end()) << err;
    EXPECT_EQ(s.out(), "");
    // No refused start may leave a UI socket behind, in any case.
    EXPECT_FALSE(fs::exists(ui_socket(root / "sock")));
    c.untouched(root);
  }
  if (skipped) GTEST_SKIP() << "cases with another account's files need root";
}

}  // namespace
}  // namespace kova::test
