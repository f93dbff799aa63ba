/*
 * Each calling thread validates, rate-limits and formats a record into a thread-local line, then
 * hands the daily file path and the line to a bounded channel read by the single writer thread
 * that with_overflow starts. Shutdown takes the sender away, sends a Shutdown message carrying a
 * promise, waits for the writer's acknowledgement and then joins the thread. Failures never reach
 * the caller of log or flush: each lost record is counted by reason and can be read through
 * drop_counts.
 */
#include "logger.hpp"

#include <pthread.h>

#include <system_error>

#include "details/channel.hpp"
#include "details/ratelimit.hpp"
#include "details/writer.hpp"

namespace kova::logger {

namespace {

// Ids start at 1, so a thread's cache, whose logger field starts at 0, never matches a live
// logger.
std::atomic<std::uint64_t> next_logger_id{1};

// Each calling thread remembers the path of the last source it logged, per logger and day,
// so the common case builds no path at all.
struct PathCache {
  std::uint64_t logger = 0;
  std::uint64_t day = 0;
  std::string src;
  std::string path;
};
thread_local PathCache path_cache;
// Each calling thread formats its lines here; the channel copies them out.
thread_local std::string line_buffer;

}  // namespace

// channel is copied into channel_ before it is moved into the Sender, so both hold it.
Logger::Logger(Private, LoggerConfig config, OverflowPolicy policy, WallClock clock,
               std::shared_ptr<Channel> channel)
    : config_(std::move(config)),
      policy_(policy),
      clock_(std::move(clock)),
      limiter_(std::make_unique<RateLimiter>(config_, clock_)),
      id_(next_logger_id.fetch_add(1, std::memory_order_relaxed)),
      channel_(channel),
      sender_(std::make_unique<Sender>(std::move(channel))) {}

LoggerResult<std::shared_ptr<Logger>> Logger::with_overflow(LoggerConfig config,
                                                            OverflowPolicy policy,
                                                            WallClock clock) {
  auto channel = std::make_shared<Channel>(config.channel_capacity);
  Receiver rx(channel);
  // The writer needs its own copy because config itself is moved into the Logger below.
  LoggerConfig writer_config = config;
  auto logger =
      std::make_shared<Logger>(Private{}, std::move(config), policy, std::move(clock), channel);
  try {
    // An exception escaping run would terminate the process, so it is swallowed and only the
    // writer thread ends.
    logger->writer_.emplace([rx = std::move(rx), cfg = std::move(writer_config)]() mutable {
      try {
        run(std::move(rx), std::move(cfg));
      } catch (...) {
        // The writer is gone; senders see a closed channel and shutdown stops waiting.
      }
    });
    // Named from here so the name is in place by the time the constructor returns.
    ::pthread_setname_np(logger->writer_->native_handle(), "kova-logger");
  } catch (const std::system_error& e) {
    // Thread creation failed: marking the logger closed makes the destructor's shutdown return at
    // once instead of waiting on a writer that never started.
    logger->closed_.store(true);
    logger->sender_open_.store(false);
    logger->sender_.reset();
    return LoggerError::io(e.code());
  }
  return logger;
}

Logger::~Logger() {
  shutdown();
}

const std::string* Logger::daily_path(std::string_view src) {
  const std::uint64_t now = wall_seconds(clock_);
  // UTC day number: for example, now = 172800 gives day 2, and the cached path stays valid until
  // now reaches 259200.
  const std::uint64_t day = now / 86400;
  PathCache& c = path_cache;
  // A hit needs logger, day and source to all match; another logger on the same thread or a new
  // day rebuilds the path.
  if (c.logger == id_ && c.day == day && c.src == src) return &c.path;
  auto path = src_to_path_for_date(config_.root, src, epoch_to_date_label(now));
  // Invalid source: nothing is cached and log drops the record.
  if (!path) return nullptr;
  c.logger = id_;
  c.day = day;
  c.src.assign(src);
  c.path = std::move(*path).native();
  return &c.path;
}

SendStatus Logger::send(WriterMsg& msg) {
  return policy_ == OverflowPolicy::Block ? channel_->send(msg) : channel_->try_send(msg);
}

void Logger::log(LogEntry entry) noexcept {
  try {
    if (closed_.load(std::memory_order_relaxed)) return count(dropped_);
    if (entry.content.size() > kMaxContentBytes) return count(too_large_);
    if (limiter_->enabled() && limiter_->check(entry.src) != RateDecision::Admit)
      return count(rate_limited_);
    const std::string* path = daily_path(entry.src);
    if (path == nullptr) return count(dropped_);
    std::string& line = line_buffer;
    line.clear();
    if (line.capacity() > 64 * 1024) line.shrink_to_fit();  // after an unusually long one
    append_line(line, entry, clock_);

    // Pairs with the release store in shutdown; once it is false, records are counted as dropped
    // instead of sent.
    if (!sender_open_.load(std::memory_order_acquire)) return count(dropped_);
    switch (channel_->send_record(policy_ == OverflowPolicy::Block, *path, line)) {
      case SendStatus::Ok:
        break;
      case SendStatus::Full:
        // Under a full channel, levels 0 and 10 each have their own counter; any other level goes
        // to the general count.
        if (entry.level == 0) {
          count(dropped_full_level0_);
        } else if (entry.level == 10) {
          count(dropped_full_level10_);
        } else {
          count(dropped_);
        }
        break;
      case SendStatus::Closed:
        count(dropped_);
        break;
    }
  } catch (...) {
    // Any exception, such as a failed allocation while formatting, counts as one drop.
    count(dropped_);
  }
}

void Logger::flush() noexcept {
  try {
    // Under Block this waits for space; under the other policy a full channel skips the flush.
    if (!sender_open_.load(std::memory_order_acquire)) return;
    WriterMsg msg{WriterMsg::Flush{}};
    (void)send(msg);
  } catch (...) {
  }
}

void Logger::shutdown() noexcept {
  bool expected = false;
  // Only the first caller proceeds; later calls, including the destructor's, return without
  // waiting.
  if (!closed_.compare_exchange_strong(expected, true)) return;
  try {
    std::optional<Sender> taken;
    {
      std::lock_guard lock(sender_mu_);
      if (sender_) {
        taken.emplace(std::move(*sender_));
        sender_.reset();
      }
      sender_open_.store(false, std::memory_order_release);
    }
    if (taken) {
      std::future<void> acked;
      {
        std::promise<void> ack;
        acked = ack.get_future();
        WriterMsg msg{WriterMsg::Shutdown{std::move(ack)}};
        (void)taken->send(msg);  // if this fails, msg takes the promise with it: no wait
      }
      taken.reset();
      // Returns once the writer fulfils the promise, or once the promise is destroyed unsent,
      // which also makes the future ready.
      acked.wait();
    }
    std::optional<std::thread> writer;
    {
      std::lock_guard lock(writer_mu_);
      if (writer_) {
        writer.emplace(std::move(*writer_));
        writer_.reset();
      }
    }
    if (writer && writer->joinable()) {
      // Joining its own thread is not possible, so shutdown running on the writer thread detaches
      // it.
      if (writer->get_id() == std::this_thread::get_id()) {
        writer->detach();
      } else {
        writer->join();
      }
    }
  } catch (...) {
  }
}

DropCounts Logger::drop_counts() const noexcept {
  // Each counter is read separately, so the five values need not come from the same instant.
  constexpr auto r = std::memory_order_relaxed;
  return {too_large_.load(r), rate_limited_.load(r), dropped_full_level0_.load(r),
          dropped_full_level10_.load(r), dropped_.load(r)};
}

}  // namespace kova::logger
