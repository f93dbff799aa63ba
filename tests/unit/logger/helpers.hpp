// Shared fixtures of the logger tests: a scratch directory, a settable clock, file reading.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "temp_dir.hpp"

namespace kova::logger::testing {

namespace fs = std::filesystem;

using kova::test::TempDir;

// A wall clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);

  explicit FakeClock(std::int64_t start) { now->store(start); }
  void set(std::int64_t s) { now->store(s); }
  WallClock fn() const {
    return [n = now] { return n->load(); };
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Thread ids of this process whose name is "kova-logger".
inline std::vector<std::string> writer_thread_ids() {
  std::vector<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (comm == "kova-logger\n") ids.push_back(task.path().filename().string());
  }
  return ids;
}

// True while the given thread sits in the named system call.
inline bool thread_in_syscall(const std::string& tid, long nr) {
  std::string text = read_file(fs::path("/proc/self/task") / tid / "syscall");
  return text.rfind(std::to_string(nr) + " ", 0) == 0;
}

// Configuration rooted in dir, rate limiting off unless a test turns it on.
inline LoggerConfig test_config(const fs::path& root) {
  LoggerConfig c = LoggerConfig::defaults();
  c.root = root;
  c.rate_limit_per_sec.reset();
  return c;
}

// 2023-11-14T22:13:20Z, date label 11-14.
constexpr std::int64_t kNov14 = 1'700'000'000;

}  // namespace kova::logger::testing
