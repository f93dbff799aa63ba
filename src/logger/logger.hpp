// The logging library's one public header: configuration, records, errors and the logger.
// The logger decides on the caller's thread whether a record is written, builds its path and
// line, and queues both for the writer thread. Losses are counted, never reported to the
// caller. How records reach the files (channel, writer, rate limiter) is in details/.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "clock.hpp"   // IWYU pragma: export
#include "config.hpp"  // IWYU pragma: export
#include "entry.hpp"   // IWYU pragma: export
#include "errors.hpp"  // IWYU pragma: export

namespace kova::logger {

class Channel;
class RateLimiter;
class Sender;
struct WriterMsg;
enum class SendStatus : std::uint8_t;

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(LogEntry entry) noexcept = 0;
  virtual void shutdown() noexcept = 0;
};

// What log does when the writer channel is full.
enum class OverflowPolicy : std::uint8_t {
  DropNewest = 0,         // drop and count; the caller never waits
  Block = 1,              // wait for room
  DropNewestDefault = 2,  // as DropNewest; the policy of Logger::create
};

// Records lost so far, by reason.
struct DropCounts {
  std::uint64_t too_large = 0;  // content over kMaxContentBytes
  std::uint64_t rate_limited = 0;
  std::uint64_t dropped_full_level0 = 0;   // channel full, level 0
  std::uint64_t dropped_full_level10 = 0;  // channel full, level 10
  std::uint64_t dropped = 0;               // everything else

  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};

class Logger final : public LogSink {
  struct Private {};

 public:
  static constexpr std::size_t kMaxContentBytes = 2048;

  // Starts the writer thread "kova-logger"; Io if it cannot be started. The clock is read
  // for rate limiting, daily file names and records without a timestamp.
  static LoggerResult<std::shared_ptr<Logger>> with_overflow(LoggerConfig config,
                                                             OverflowPolicy policy,
                                                             WallClock clock = {});
  static LoggerResult<std::shared_ptr<Logger>> create(LoggerConfig config) {
    return with_overflow(std::move(config), OverflowPolicy::DropNewestDefault);
  }

  Logger(Private, LoggerConfig config, OverflowPolicy policy, WallClock clock,
         std::shared_ptr<Channel> channel);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() override;  // shuts down: everything queued is written first

  void log(LogEntry entry) noexcept override;
  // Stops the writer once everything queued before the call is written, flushed and closed.
  // Later calls return at once.
  void shutdown() noexcept override;
  // Asks the writer to write out every buffer (no sync). Waits for room only under Block.
  void flush() noexcept;

  DropCounts drop_counts() const noexcept;
  const LoggerConfig& config() const noexcept { return config_; }
  OverflowPolicy overflow_policy() const noexcept { return policy_; }

 private:
  void count(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  // The daily file of src at this moment, or null for a name that is refused.
  const std::string* daily_path(std::string_view src);
  SendStatus send(WriterMsg& msg);

  const LoggerConfig config_;
  const OverflowPolicy policy_;
  const WallClock clock_;
  const std::unique_ptr<RateLimiter> limiter_;

  const std::uint64_t id_;  // tells this logger's cached paths from any other's
  // The channel stays alive with the logger so log can send on it without holding a
  // sending end of its own; sender_ is the logger's sending end until shutdown takes it,
  // and sender_open_ mirrors whether it is still there.
  const std::shared_ptr<Channel> channel_;
  std::mutex sender_mu_;
  std::unique_ptr<Sender> sender_;
  std::atomic<bool> sender_open_{true};
  std::mutex writer_mu_;
  std::optional<std::thread> writer_;

  std::atomic<std::uint64_t> too_large_{0};
  std::atomic<std::uint64_t> rate_limited_{0};
  std::atomic<std::uint64_t> dropped_full_level0_{0};
  std::atomic<std::uint64_t> dropped_full_level10_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace kova::logger
