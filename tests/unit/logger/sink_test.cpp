/*
 * Drives the whole Logger. Each log call passes the size check, the rate limiter and the
 * source-name check, then goes through the channel to a writer thread named kova-logger that
 * appends formatted lines to daily files. Every refusal is counted in DropCounts by reason, and a
 * full channel is also counted by level. StalledWriter holds the writer inside the open of a FIFO
 * so the channel can be filled on purpose, and the concurrency tests read the files back to check
 * each producer's order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "helpers.hpp"

namespace kova::logger {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::kNov14;
using testing::read_file;
using testing::read_lines;
using testing::TempDir;
using testing::test_config;
namespace fs = std::filesystem;

std::shared_ptr<Logger> make_logger(LoggerConfig cfg,
                                    OverflowPolicy policy = OverflowPolicy::DropNewestDefault,
                                    WallClock clock = {}) {
  auto made = Logger::with_overflow(std::move(cfg), policy, std::move(clock));
  // A failed construction becomes a test failure, and the helper returns a null pointer.
  if (!made) ADD_FAILURE() << made.error();
  return made ? std::move(made).value() : nullptr;
}

LogEntry record(std::string_view src, std::string content, std::uint8_t level = 10) {
  LogEntry e(src, level, std::move(content));
  // Fixing the timestamp at kNov14 keeps the expected lines independent of the real time.
  e.timestamp = kNov14;
  return e;
}

TEST(Logger, WritesEachSourceToItsDailyFile) {
  TempDir dir;
  FakeClock clock(kNov14);
  auto logger = make_logger(test_config(dir.path()), OverflowPolicy::DropNewestDefault, clock.fn());
  // Constructing the logger has started exactly one writer thread.
  EXPECT_EQ(testing::writer_thread_ids().size(), 1u);

  LogEntry tagged = record("billing.api.v2", "charged\tok");
  tagged.tags = {"io", "slow path"};
  tagged.ref_id = 42;
  logger->log(std::move(tagged));
  logger->log(record("kova_runner_rhai_ui", "one"));
  // The file name follows the clock while the line keeps the entry's own timestamp, so "two" lands
  // in 11-15.log still stamped 1700000000.
  clock.set(kNov14 + 86400);  // across midnight: the path follows the clock, not the timestamp
  logger->log(record("kova_runner_rhai_ui", "two"));
  logger->shutdown();

  EXPECT_EQ(read_file(dir.path() / "billing/api/v2/11-14.log"),
            "1700000000\t42\t10\tio,slowpath\tcharged ok\n");
  EXPECT_EQ(read_file(dir.path() / "kova_runner_rhai_ui/11-14.log"), "1700000000\t0\t10\t-\tone\n");
  EXPECT_EQ(read_file(dir.path() / "kova_runner_rhai_ui/11-15.log"), "1700000000\t0\t10\t-\ttwo\n");
  EXPECT_EQ(logger->drop_counts(), DropCounts{});
  // shutdown has ended the writer thread.
  EXPECT_TRUE(testing::writer_thread_ids().empty());
}

TEST(Logger, CountsRecordsItRefuses) {
  TempDir dir;
  FakeClock clock(kNov14);
  LoggerConfig cfg = test_config(dir.path());
  cfg.rate_limit_per_sec = 1;
  cfg.rate_limit_burst = 1;
  auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());

  logger->log(record("big", std::string(2049, 'x')));  // refused before the limiter: no token used
  logger->log(record("big", std::string(2048, 'y')));  // exactly the limit is written
  logger->log(record("big", "z"));                     // the token is gone
  // Buckets are kept per source, so the first a..b and the a.b.c.d record each find a fresh token.
  logger->log(record("a..b", "x"));                    // takes a token, then fails the name check
  logger->log(record("a..b", "x"));                    // ... so this one is rate-limited
  logger->log(record("a.b.c.d", "x"));
  logger->shutdown();
  // A record logged after shutdown is counted as dropped and never reaches a file.
  logger->log(record("late", "x"));

  const DropCounts got = logger->drop_counts();
  // The oversize record counts as too_large only; "z" and the second a..b make the two
  // rate_limited.
  EXPECT_EQ(got.too_large, 1u);
  EXPECT_EQ(got.rate_limited, 2u);
  EXPECT_EQ(got.dropped, 3u);  // a..b, a.b.c.d and the record after shutdown
  EXPECT_EQ(got.dropped_full_level0 + got.dropped_full_level10, 0u);
  EXPECT_EQ(read_file(dir.path() / "big/11-14.log"),
            "1700000000\t0\t10\t-\t" + std::string(2048, 'y') + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "late"));
}

// A writer thread stuck opening a FIFO nobody reads keeps the channel full on demand.
class StalledWriter {
 public:
  // Capacity is 2, and the first record's file is a FIFO. Opening a FIFO for writing blocks until
  // a reader opens it, so the writer takes "first" and then stays in that open while the channel
  // fills.
  StalledWriter(const fs::path& root, OverflowPolicy policy) {
    LoggerConfig cfg = test_config(root);
    cfg.channel_capacity = 2;
    fs::create_directories(root / "stall");
    fifo_ = root / "stall" / "11-14.log";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
    clock_.set(kNov14);
    logger = make_logger(cfg, policy, clock_.fn());
    logger->log(record("stall", "first"));
    const auto ids = testing::writer_thread_ids();
    EXPECT_EQ(ids.size(), 1u);
    // Polls the thread's current system call through /proc until it is openat, so the writer is
    // known to be blocked before the tests send more.
    stuck_ = !ids.empty() &&
             testing::wait_until([&] { return testing::thread_in_syscall(ids[0], SYS_openat); });
    EXPECT_TRUE(stuck_) << "writer never reached the FIFO";
  }
  // Lets the writer open the FIFO; everything it writes there is read and kept.
  void release() {
    // Opening the read end without blocking lets the writer's pending open complete.
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  ~StalledWriter() {
    // If a test never released the writer, it is released here first, so shutdown does not wait on
    // the blocked open.
    if (reader_ < 0) release();
    logger->shutdown();
    ::close(reader_);
  }

  std::shared_ptr<Logger> logger;

 private:
  FakeClock clock_{0};
  fs::path fifo_;
  bool stuck_ = false;
  int reader_ = -1;
};

TEST(Logger, FullChannelCountsByLevel) {
  for (OverflowPolicy policy : {OverflowPolicy::DropNewest, OverflowPolicy::DropNewestDefault}) {
    TempDir dir;
    StalledWriter stalled(dir.path(), policy);
    auto& logger = stalled.logger;
    // The writer holds "first", so "fill" 1 and 2 take both slots and nothing is counted yet.
    logger->log(record("fill", "1"));
    logger->log(record("fill", "2"));
    ASSERT_EQ(logger->drop_counts(), DropCounts{});

    logger->log(record("full", "x", 10));
    logger->log(record("full", "x", 0));
    logger->log(record("full", "x", 0));
    logger->log(record("full", "x", 20));
    logger->log(record("full", "x", 11));
    // Of the five records that found the channel full, levels 10 and 0 have their own counters,
    // while levels 20 and 11 only add to dropped. The counts are the same under both policies.
    const DropCounts got = logger->drop_counts();
    EXPECT_EQ(got.dropped_full_level10, 1u);
    EXPECT_EQ(got.dropped_full_level0, 2u);
    EXPECT_EQ(got.dropped, 2u);

    stalled.release();
    logger->shutdown();
    // After the release only the queued records are written; the ones refused for a full channel
    // never reach a file.
    EXPECT_EQ(read_file(dir.path() / "fill/11-14.log"),
              "1700000000\t0\t10\t-\t1\n1700000000\t0\t10\t-\t2\n");
    EXPECT_FALSE(fs::exists(dir.path() / "full"));
  }
}

TEST(Logger, BlockPolicyWaitsForRoom) {
  TempDir dir;
  StalledWriter stalled(dir.path(), OverflowPolicy::Block);
  auto& logger = stalled.logger;
  logger->log(record("fill", "1"));
  logger->log(record("fill", "2"));

  std::atomic<bool> returned{false};
  // Under Block this call waits inside log for room. It has still not returned after 100 ms, and
  // once the writer is released it goes through, so three lines are written and nothing is
  // counted.
  std::thread caller([&] {
    logger->log(record("fill", "3"));
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  stalled.release();
  caller.join();
  logger->shutdown();
  EXPECT_EQ(read_lines(dir.path() / "fill/11-14.log").size(), 3u);
  EXPECT_EQ(logger->drop_counts(), DropCounts{});
}

// Producer p writes "p:i" for i in [0, n); checks each producer's lines arrive complete and in
// order (complete unless allow_gaps) and returns how many lines were found.
std::size_t check_producer_lines(const fs::path& file, int producers, int n, bool allow_gaps) {
  std::vector<int> next(producers, 0);
  std::size_t count = 0;
  for (const auto& line : read_lines(file)) {
    // The content follows the last tab and has the form p:i; next[p] holds the index expected next
    // from producer p.
    const std::string content = line.substr(line.rfind('\t') + 1);
    const int p = std::stoi(content.substr(0, content.find(':')));
    const int i = std::stoi(content.substr(content.find(':') + 1));
    // Dropped records leave holes, so with gaps allowed the indices need only increase; otherwise
    // each must be exactly the next one.
    if (allow_gaps) {
      EXPECT_GE(i, next[p]);
    } else {
      EXPECT_EQ(i, next[p]);
    }
    next[p] = i + 1;
    ++count;
  }
  if (!allow_gaps) {
    // Without gaps every producer must have reached its last index, n - 1.
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], n) << "producer " << p;
  }
  return count;
}

TEST(LoggerConcurrency, BlockLosesNothing) {
  TempDir dir;
  LoggerConfig cfg = test_config(dir.path());
  // A small channel and a small buffer make sends block often and the buffer go out often.
  cfg.channel_capacity = 16;
  cfg.write_buffer_bytes = 4096;
  auto logger = make_logger(cfg, OverflowPolicy::Block);
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        logger->log(LogEntry("conc", 10, std::to_string(p) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  logger->shutdown();
  EXPECT_EQ(logger->drop_counts(), DropCounts{});

  std::size_t total = 0;
  for (const auto& f : fs::directory_iterator(dir.path() / "conc")) {
    total += check_producer_lines(f.path(), kProducers, kEach, false);
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kEach));
}

TEST(LoggerConcurrency, DropNewestAccountsForEveryRecord) {
  // With capacity 0 each non-blocking send succeeds only if the writer is waiting at that moment,
  // so this loop covers the rendezvous as well as small queues.
  for (std::uint64_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    TempDir dir;
    LoggerConfig cfg = test_config(dir.path());
    cfg.channel_capacity = capacity;
    FakeClock clock(kNov14);
    auto logger = make_logger(cfg, OverflowPolicy::DropNewest, clock.fn());
    constexpr int kProducers = 4, kEach = 20000;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i)
          logger->log(record("conc", std::to_string(p) + ":" + std::to_string(i)));
      });
    }
    for (auto& t : threads) t.join();
    logger->shutdown();
    const DropCounts got = logger->drop_counts();
    const fs::path file = dir.path() / "conc/11-14.log";
    const std::size_t written =
        fs::exists(file) ? check_producer_lines(file, kProducers, kEach, true) : 0;
    // All records are level 10, so each one is either written or counted in dropped_full_level10;
    // none count as plain dropped.
    EXPECT_EQ(written + got.dropped_full_level10, static_cast<std::size_t>(kProducers * kEach));
    EXPECT_EQ(got.dropped, 0u);
  }
}

TEST(Logger, ShutdownIsIdempotentAndReleaseWritesEverything) {
  TempDir dir;
  FakeClock clock(kNov14);
  LoggerConfig cfg = test_config(dir.path());
  cfg.flush_interval_ms = 60000;
  {
    auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());
    // The 60 s flush interval rules out an idle flush, so these 1000 lines reach the file only
    // because releasing the last handle drains and flushes like shutdown.
    for (int i = 0; i < 1000; ++i) logger->log(record("rel", std::to_string(i)));
  }  // last handle released without shutdown
  EXPECT_EQ(read_lines(dir.path() / "rel/11-14.log").size(), 1000u);
  EXPECT_TRUE(testing::writer_thread_ids().empty());

  auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());
  logger->log(record("twice", "x"));
  logger->shutdown();
  // A second shutdown has no further effect on the file.
  logger->shutdown();
  EXPECT_EQ(read_file(dir.path() / "twice/11-14.log"), "1700000000\t0\t10\t-\tx\n");
}

TEST(Logger, FlushWritesBuffersOut) {
  TempDir dir;
  FakeClock clock(kNov14);
  LoggerConfig cfg = test_config(dir.path());
  cfg.flush_interval_ms = 60000;  // no idle flush during the test
  auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());
  logger->log(record("f", "x"));
  logger->flush();
  // The flush happens on the writer thread, so the test polls for the content instead of reading
  // the file once.
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(dir.path() / "f/11-14.log") == "1700000000\t0\t10\t-\tx\n"; }));
}

TEST(Logger, IdleWriterFlushes) {
  TempDir dir;
  FakeClock clock(kNov14);
  LoggerConfig cfg = test_config(dir.path());
  cfg.flush_interval_ms = 0;  // waits 1 ms
  auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());
  // Only the idle timer can write this buffer out, since there is no flush or shutdown before the
  // check.
  logger->log(record("idle", "x"));
  EXPECT_TRUE(testing::wait_until(
      [&] { return read_file(dir.path() / "idle/11-14.log") == "1700000000\t0\t10\t-\tx\n"; }));
}

TEST(Logger, UnusableRootReportsEachRecordAndKeepsRunning) {
  TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  // With a regular file where the root's parent should be, creating the source directory fails
  // with ENOTDIR for every record.
  std::ofstream(blocker) << "a regular file";
  FakeClock clock(kNov14);
  LoggerConfig cfg = test_config(blocker / "logs");

  // Standard error goes to a file the test can read while the writer runs.
  const fs::path err = dir.path() / "stderr";
  ::fflush(stderr);
  // Standard error is swapped at descriptor level so the writer thread's reports land in the file;
  // the saved duplicate restores it afterwards.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);

  const std::string line = "kova-logger: write failed: Not a directory (os error 20)\n";
  auto logger = make_logger(cfg, OverflowPolicy::DropNewestDefault, clock.fn());
  logger->log(record("a", "lost"));
  // Each failed record adds exactly one report line whatever its source, so the second line
  // appears only after b.c is handled.
  const bool first = testing::wait_until([&] { return read_file(err) == line; });
  logger->log(record("b.c", "lost"));
  const bool second = testing::wait_until([&] { return read_file(err) == line + line; });

  fs::remove(blocker);  // the next record creates the directories afresh
  logger->log(record("a", "kept"));
  logger->shutdown();

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // The record written after the blocker was removed succeeds, so no third report appears.
  EXPECT_EQ(read_file(err), line + line);
  EXPECT_EQ(read_file(blocker / "logs/a/11-14.log"), "1700000000\t0\t10\t-\tkept\n");
}

}  // namespace
}  // namespace kova::logger
