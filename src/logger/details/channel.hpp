// The bounded multi-producer, single-consumer channel between log callers and the writer
// thread (mutex + condition variables). Records are copied into one growing byte buffer
// instead of one allocation each, and the writer takes everything queued at once, so a
// record costs a copy under the lock and nothing else. A capacity of 0 is a rendezvous: a
// send goes through only while the writer waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kova::logger {

struct WriterMsg {
  // The daily file's path and the finished line.
  struct Record {
    std::string path;
    std::string line;
  };
  struct Flush {};
  struct Shutdown {
    std::promise<void> ack;  // released unset if the writer goes away first
  };
  std::variant<Record, Flush, Shutdown> body;
};

enum class SendStatus : std::uint8_t { Ok, Full, Closed };
enum class RecvStatus : std::uint8_t { Got, Empty, Closed };

// Messages taken off the channel in one go, in the order they were sent.
class MsgBatch {
 public:
  enum class Kind : std::uint8_t { Record, Flush, Shutdown };
  struct Item {
    Kind kind;
    std::uint32_t path_len;
    std::size_t offset;  // of the path in the byte buffer; the line follows it
    std::size_t line_len;
  };

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Item& item(std::size_t i) const noexcept { return items_[i]; }
  std::string_view path(const Item& it) const noexcept {
    return {bytes_.data() + it.offset, it.path_len};
  }
  std::string_view line(const Item& it) const noexcept {
    return {bytes_.data() + it.offset + it.path_len, it.line_len};
  }
  // The acknowledgement of the n-th Shutdown item of the batch.
  std::promise<void>& ack(std::size_t n) noexcept { return acks_[n]; }

  // Empties the batch and keeps its memory for the next use.
  void clear() noexcept {
    bytes_.clear();
    items_.clear();
    acks_.clear();
  }

 private:
  friend class Channel;

  void push_record(std::string_view path, std::string_view line) {
    items_.push_back(
        {Kind::Record, static_cast<std::uint32_t>(path.size()), bytes_.size(), line.size()});
    bytes_.append(path);
    bytes_.append(line);
  }
  void push(WriterMsg& msg) {
    if (auto* rec = std::get_if<WriterMsg::Record>(&msg.body)) {
      push_record(rec->path, rec->line);
    } else if (std::holds_alternative<WriterMsg::Flush>(msg.body)) {
      items_.push_back({Kind::Flush, 0, 0, 0});
    } else {
      acks_.push_back(std::move(std::get<WriterMsg::Shutdown>(msg.body).ack));
      items_.push_back({Kind::Shutdown, 0, 0, 0});
    }
  }
  void swap(MsgBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    items_.swap(other.items_);
    acks_.swap(other.acks_);
  }

  std::string bytes_;
  std::vector<Item> items_;
  std::vector<std::promise<void>> acks_;
};

class Channel {
 public:
  // A waiting writer is woken at once for Flush and Shutdown, but for records only once
  // enough have gathered (or the channel nears full); otherwise it finds them when its
  // idle wait ends. This keeps one wake-up per record off the callers' path.
  explicit Channel(std::size_t capacity)
      : capacity_(capacity), wake_at_(std::clamp<std::size_t>(capacity / 2, 1, 4096)) {}

  // Never takes the message unless it returns Ok.
  SendStatus try_send(WriterMsg& msg) {
    return enqueue(false, !std::holds_alternative<WriterMsg::Record>(msg.body),
                   [&] { queue_.push(msg); });
  }
  // Waits without limit for room; Closed once the writer is gone.
  SendStatus send(WriterMsg& msg) {
    return enqueue(true, !std::holds_alternative<WriterMsg::Record>(msg.body),
                   [&] { queue_.push(msg); });
  }
  // A Record, copied straight from the caller's buffers.
  SendStatus send_record(bool block, std::string_view path, std::string_view line) {
    return enqueue(block, false, [&] { queue_.push_record(path, line); });
  }

  // Moves everything queued into out (which must be empty). Waits up to timeout when
  // nothing is queued. Empty on timeout, Closed when no sender is left and nothing queued.
  RecvStatus recv_batch(MsgBatch& out, std::chrono::milliseconds timeout) {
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

  RecvStatus try_recv_batch(MsgBatch& out) {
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

  // The writer is gone: queued messages are discarded and every send fails from now on.
  void close_receiver() noexcept {
    MsgBatch discarded;
    {
      std::lock_guard lock(mu_);
      receiver_closed_ = true;
      discarded.swap(queue_);
    }
    not_full_.notify_all();
  }

 private:
  template <class Push>
  SendStatus enqueue(bool block, bool urgent, Push&& push) {
    bool wake;
    {
      std::unique_lock lock(mu_);
      if (!receiver_closed_ && !has_room()) {
        if (!block) return SendStatus::Full;
        ++senders_blocked_;
        if (receiver_waiting_) not_empty_.notify_one();  // the writer has to make room
        not_full_.wait(lock, [&] { return receiver_closed_ || has_room(); });
        --senders_blocked_;
      }
      if (receiver_closed_) return SendStatus::Closed;
      push();
      wake = receiver_waiting_ && (urgent || queue_.size() >= wake_at_ || senders_blocked_ != 0);
    }
    if (wake) not_empty_.notify_one();
    return SendStatus::Ok;
  }

  bool has_room() const {
    if (capacity_ == 0) return receiver_waiting_ && queue_.empty();
    return queue_.size() < capacity_;
  }

  RecvStatus take(std::unique_lock<std::mutex>& lock, MsgBatch& out) {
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
  const std::size_t wake_at_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  MsgBatch queue_;
  std::atomic<std::size_t> senders_{0};
  std::size_t senders_blocked_ = 0;
  bool receiver_waiting_ = false;
  bool receiver_closed_ = false;
};

// A sending end; copies count as further senders. The channel reads as closed to the
// writer once every sending end is gone.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  Sender(const Sender& other) : ch_(other.ch_) { ch_->add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (ch_) ch_->release_sender();
  }

  SendStatus try_send(WriterMsg& msg) { return ch_->try_send(msg); }
  SendStatus send(WriterMsg& msg) { return ch_->send(msg); }

 private:
  std::shared_ptr<Channel> ch_;
};

// The one receiving end; releasing it makes every later send fail.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (ch_) ch_->close_receiver();
  }

  RecvStatus recv_batch(MsgBatch& out, std::chrono::milliseconds timeout) {
    return ch_->recv_batch(out, timeout);
  }
  RecvStatus try_recv_batch(MsgBatch& out) { return ch_->try_recv_batch(out); }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace kova::logger
