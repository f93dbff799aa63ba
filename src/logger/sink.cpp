/*
 * Implements the logger. log runs its checks on the caller's thread and hands a path and a
 * formatted line to the writer thread through the channel, counting each record it does not hand
 * over. with_overflow gives the channel's receiving end to the writer thread and its sending end
 * to the logger. shutdown takes that end under sender_mu_, so log and flush calls that come later
 * find none, and then it waits for the writer.
 */
#include "sink.hpp"

#include <pthread.h>

#include <system_error>

namespace kova::logger {

Logger::Logger(Private, LoggerConfig config, OverflowPolicy policy, WallClock clock, Sender<WriterMsg> sender)
    : config_(std::move(config)),
      policy_(policy),
      clock_(std::move(clock)),
      limiter_(config_, clock_),
      sender_(std::move(sender)) {}

LoggerResult<std::shared_ptr<Logger>> Logger::with_overflow(LoggerConfig config, OverflowPolicy policy,
                                                            WallClock clock) {
    auto channel = std::make_shared<Channel<WriterMsg>>(config.channel_capacity);
    Receiver<WriterMsg> rx(channel);
    // Copied before config moves into the logger, because the writer thread needs a configuration
    // of its own.
    LoggerConfig writer_config = config;
    auto logger = std::make_shared<Logger>(Private{}, std::move(config), policy, std::move(clock),
                                           Sender<WriterMsg>(channel));
    try {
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
        // closed_ is set here, so the destructor's shutdown returns at once when the logger is
        // released on this error path.
        logger->closed_.store(true);
        logger->sender_.reset();
        return LoggerError::io(e.code());
    }
    return logger;
}

Logger::~Logger() { shutdown(); }

// Gives log and flush a sending end for one call. It is taken under sender_mu_, so it cannot race
// with shutdown taking the logger's end. It is empty once shutdown has taken it.
std::optional<Sender<WriterMsg>> Logger::clone_sender() noexcept {
    std::lock_guard lock(sender_mu_);
    if (!sender_) return std::nullopt;
    return sender_;
}

void Logger::log(LogEntry entry) noexcept {
    try {
        // The checks run in this order, and each refusal bumps one counter and returns. A record
        // after shutdown and one whose source name is refused both land in dropped_.
        if (closed_.load(std::memory_order_relaxed)) return count(dropped_);
        if (entry.content.size() > kMaxContentBytes) return count(too_large_);
        if (limiter_.enabled() && limiter_.check(entry.src) != RateDecision::Admit) return count(rate_limited_);
        auto path = src_to_path(config_.root, entry.src, clock_);
        if (!path) return count(dropped_);
        WriterMsg msg{WriterMsg::Record{std::move(*path), format_line(entry, clock_)}};

        auto sender = clone_sender();
        if (!sender) return count(dropped_);
        // Under Block the send waits for room, so the only loss is a failed send. Every other
        // policy tries once and never waits.
        if (policy_ == OverflowPolicy::Block) {
            if (sender->send(msg) != SendStatus::Ok) count(dropped_);
            return;
        }
        switch (sender->try_send(msg)) {
        case SendStatus::Ok:
            break;
        // Only levels 0 and 10 get their own counter for a full channel. A level-10 record counts
        // in dropped_full_level10, while a level-5 one counts in dropped_.
        case SendStatus::Full:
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
        count(dropped_);
    }
}

void Logger::flush() noexcept {
    try {
        auto sender = clone_sender();
        if (!sender) return;
        WriterMsg msg{WriterMsg::Flush{}};
        if (policy_ == OverflowPolicy::Block) {
            (void)sender->send(msg);
        } else {
            (void)sender->try_send(msg);
        }
    } catch (...) {
    }
}

void Logger::shutdown() noexcept {
    bool expected = false;
    // Only the first caller gets past this exchange. The destructor's call after an explicit
    // shutdown returns here.
    if (!closed_.compare_exchange_strong(expected, true)) return;
    try {
        std::optional<Sender<WriterMsg>> taken;
        {
            std::lock_guard lock(sender_mu_);
            if (sender_) {
                taken.emplace(std::move(*sender_));
                sender_.reset();
            }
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
            // A thread cannot join itself, so joining from the writer thread would throw. In that
            // case the writer is detached.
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
    constexpr auto r = std::memory_order_relaxed;
    // Each counter is loaded on its own with relaxed order, so while records are still being
    // logged the result is not one consistent snapshot.
    return {too_large_.load(r), rate_limited_.load(r), dropped_full_level0_.load(r), dropped_full_level10_.load(r),
            dropped_.load(r)};
}

}  // namespace kova::logger
