// The service's start-up records, from the outside: run the real binary in a scratch HOME.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole file is read as bytes. A missing file gives an empty string, which the polling below
// treats as not yet written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using kova::test::Service;
using kova::test::TempDir;

// The service with exactly the given environment, its standard error going to `err_file`.
kova::test::ServiceOptions with_env(std::map<std::string, std::string> env,
                                    const fs::path& err_file) {
  kova::test::ServiceOptions options;
  options.env = std::move(env);
  options.err_file = err_file;
  return options;
}

// The condition is polled every 20 ms. One last check after the deadline counts a condition met
// during the final sleep.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The log files in a source directory (the daily name depends on the day of the run).
std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> files;
  // The error_code overload gives an empty list for a directory that does not exist yet, instead
  // of throwing while the service is still starting.
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) files.push_back(f.path());
  return files;
}

// Checks that file holds exactly one start-up record with the given content and a plausible name.
void expect_single_record(const fs::path& dir, const std::string& content, std::uint32_t started,
                          std::uint32_t ended) {
  const auto files = log_files(dir);
  ASSERT_EQ(files.size(), 1u) << dir;
  const std::string name = files[0].filename().string();
  // Either date label is accepted, so a run that crosses midnight between start and end still
  // passes.
  EXPECT_TRUE(name == kova::logger::epoch_to_date_label(started) + ".log" ||
              name == kova::logger::epoch_to_date_label(ended) + ".log")
      << name;
  const std::string text = read_file(files[0]);
  const auto tab = text.find('\t');
  ASSERT_NE(tab, std::string::npos) << text;
  // The first field is the epoch timestamp. It must lie between the instants taken before launch
  // and after the wait, and the rest of the line must match exactly.
  const std::uint32_t ts = static_cast<std::uint32_t>(std::stoul(text.substr(0, tab)));
  EXPECT_GE(ts, started);
  EXPECT_LE(ts, ended);
  EXPECT_EQ(text.substr(tab), "\t0\t10\t-\t" + content + "\n");
}

TEST(StartupLog, BothRecordsReachTheirFiles) {
  TempDir scratch;
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  const fs::path socket = home / "kova/var/sockets/kova_runner_rhai/ui.sock";
  const fs::path logs = home / "kova/var/logs";

  // Taken before launch so that it is no later than any timestamp the service writes.
  const std::uint32_t started = kova::logger::epoch_now();
  Service service(with_env({{"HOME", home.string()}, {"USER", "tester"}, {"PATH", "/usr/bin:/bin"}},
                           scratch.path() / "stderr"));
  // Both log directories must hold one non-empty file each. An empty file means the writer has not
  // flushed yet, so polling continues.
  const bool both = wait_for([&] {
    // Records reach their files once the writer has been idle for its flush interval.
    return log_files(logs / "kova_runner_rhai_ui").size() == 1 &&
           log_files(logs / "kova_runner_rhai").size() == 1 &&
           !read_file(log_files(logs / "kova_runner_rhai")[0]).empty() &&
           !read_file(log_files(logs / "kova_runner_rhai_ui")[0]).empty();
  });
  const std::uint32_t ended = kova::logger::epoch_now();
  ASSERT_TRUE(both) << "stderr: " << read_file(scratch.path() / "stderr");
  EXPECT_TRUE(service.running());
  EXPECT_TRUE(fs::is_socket(socket));

  expect_single_record(logs / "kova_runner_rhai_ui",
                       "kova_runner_rhai_ui v0.5.0 binding to " + socket.string(), started, ended);
  // The text before " bound to" in this record is not fixed, so only the fixed fields and the line
  // ending with the socket path are checked.
  const auto bound = log_files(logs / "kova_runner_rhai");
  ASSERT_EQ(bound.size(), 1u);
  const std::string line = read_file(bound[0]);
  EXPECT_NE(line.find("\t0\t10\t-\t"), std::string::npos) << line;
  const std::string tail = " bound to " + socket.string() + "\n";
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_EQ(read_file(scratch.path() / "stderr"), "");
}

TEST(StartupLog, FailedBindLeavesOnlyTheFirstRecord) {
  TempDir scratch;
  const fs::path home = scratch.path() / "home";
  const fs::path sockets = scratch.path() / "sockets";
  const fs::path socket = sockets / "kova_runner_rhai/ui.sock";
  // A directory stands where the socket should go, so binding it fails.
  fs::create_directories(socket);  // a directory where the socket should go: bind fails
  fs::create_directories(home);
  const fs::path logs = home / "kova/var/logs";

  const std::uint32_t started = kova::logger::epoch_now();
  Service service(with_env({{"HOME", home.string()},
                            {"KOVA_SOCKET_DIR", sockets.string()},
                            {"USER", "tester"},
                            {"PATH", "/usr/bin:/bin"}},
                           scratch.path() / "stderr"));
  const auto status = service.wait_exit(30s);
  const std::uint32_t ended = kova::logger::epoch_now();
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string err = read_file(scratch.path() / "stderr");
  // An rfind at position 0 that returns 0 is a starts-with check.
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;

  // The process has ended: whatever it logged is on disk already.
  expect_single_record(logs / "kova_runner_rhai_ui",
                       "kova_runner_rhai_ui v0.5.0 binding to " + socket.string(), started, ended);
  // The failed bind happens before the second record, so its log directory is never created.
  EXPECT_FALSE(fs::exists(logs / "kova_runner_rhai"));
}

}  // namespace
