// Bounded multi-producer, single-consumer channel (mutex + condition variables). The
// consumer takes everything queued at once, so one lock round-trip serves a whole batch.
// A capacity of 0 is a rendezvous: a send goes through only while the consumer waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kova::logger {

enum class SendStatus : std::uint8_t { Ok, Full, Closed };
enum class RecvStatus : std::uint8_t { Got, Empty, Closed };

template <class T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    // Never takes the value unless it returns Ok.
    SendStatus try_send(T& value) {
        bool wake;
        {
            std::lock_guard lock(mu_);
            if (receiver_closed_) return SendStatus::Closed;
            if (!has_room()) return SendStatus::Full;
            queue_.push_back(std::move(value));
            wake = receiver_waiting_;
        }
        if (wake) not_empty_.notify_one();
        return SendStatus::Ok;
    }

    // Waits without limit for room; Closed once the consumer is gone.
    SendStatus send(T& value) {
        bool wake;
        {
            std::unique_lock lock(mu_);
            if (!receiver_closed_ && !has_room()) {
                ++senders_blocked_;
                not_full_.wait(lock, [&] { return receiver_closed_ || has_room(); });
                --senders_blocked_;
            }
            if (receiver_closed_) return SendStatus::Closed;
            queue_.push_back(std::move(value));
            wake = receiver_waiting_;
        }
        if (wake) not_empty_.notify_one();
        return SendStatus::Ok;
    }

    // Moves everything queued into out (which must be empty). Waits up to timeout when
    // nothing is queued. Empty on timeout, Closed when no sender is left and nothing queued.
    RecvStatus recv_batch(std::vector<T>& out, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        if (queue_.empty() && senders_.load(std::memory_order_acquire) != 0) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            receiver_waiting_ = true;
            if (capacity_ == 0 && senders_blocked_ != 0) not_full_.notify_all();
            not_empty_.wait_until(lock, deadline, [&] {
                return !queue_.empty() || senders_.load(std::memory_order_acquire) == 0;
            });
            receiver_waiting_ = false;
        }
        return take(lock, out);
    }

    RecvStatus try_recv_batch(std::vector<T>& out) {
        std::unique_lock lock(mu_);
        return take(lock, out);
    }

    void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

    void release_sender() noexcept {
        if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(mu_);
            not_empty_.notify_all();
        }
    }

    // The consumer is gone: queued messages are discarded and every send fails from now on.
    void close_receiver() noexcept {
        std::vector<T> discarded;
        {
            std::lock_guard lock(mu_);
            receiver_closed_ = true;
            discarded.swap(queue_);
        }
        not_full_.notify_all();
    }

private:
    bool has_room() const {
        if (capacity_ == 0) return receiver_waiting_ && queue_.empty();
        return queue_.size() < capacity_;
    }

    RecvStatus take(std::unique_lock<std::mutex>& lock, std::vector<T>& out) {
        if (queue_.empty()) {
            return senders_.load(std::memory_order_acquire) == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        }
        out.swap(queue_);
        const bool wake = senders_blocked_ != 0;
        lock.unlock();
        if (wake) not_full_.notify_all();
        return RecvStatus::Got;
    }

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<T> queue_;
    std::atomic<std::size_t> senders_{0};
    std::size_t senders_blocked_ = 0;
    bool receiver_waiting_ = false;
    bool receiver_closed_ = false;
};

// A sending end; copies count as further senders. The channel reads as closed to the
// consumer once every sending end is gone.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
    Sender(const Sender& other) : ch_(other.ch_) { ch_->add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (ch_) ch_->release_sender();
    }

    SendStatus try_send(T& value) { return ch_->try_send(value); }
    SendStatus send(T& value) { return ch_->send(value); }

private:
    std::shared_ptr<Channel<T>> ch_;
};

// The one receiving end; releasing it makes every later send fail.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (ch_) ch_->close_receiver();
    }

    RecvStatus recv_batch(std::vector<T>& out, std::chrono::milliseconds timeout) {
        return ch_->recv_batch(out, timeout);
    }
    RecvStatus try_recv_batch(std::vector<T>& out) { return ch_->try_recv_batch(out); }

private:
    std::shared_ptr<Channel<T>> ch_;
};

}  // namespace kova::logger
