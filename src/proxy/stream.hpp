// A relayed body on its way from the runner to the browser: the pump reads the runner's body
// (raw or de-chunked) and feeds a bounded channel; the browser's response pulls from it.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "client.hpp"
#include "http.hpp"

namespace kova::proxy {

// Items that may wait between the pump and the browser; the pump stops reading from the runner
// while the channel is full.
inline constexpr std::size_t stream_channel_items = 32;
// Largest raw piece taken from the runner in one read.
inline constexpr std::size_t raw_piece_bytes = 4096;

// One unit on the channel: body bytes, an I/O error that aborts the response, or the regular
// end. The end travels as an item, so that a pump that vanishes without it (it failed) aborts
// the response instead of ending it as if complete.
struct BodyItem {
  enum class Kind : std::uint8_t { data, error, end };
  BodyItem() = default;
  BodyItem(Kind k, std::string b) : kind(k), bytes(std::move(b)) {}

  Kind kind = Kind::end;
  std::string bytes;  // the data, or the error text
};

// The bounded queue between a stream's pump and the browser's response. Both ends run on the
// connection's executor (one thread, or one strand), so it needs no lock. The pump queues every
// item it can take from what it has read, then, before it reads again, flushes: a waiting
// response is resumed at once and writes all of it in one write before the pump goes back to
// the runner. (Asio's channels post every wake-up, which put a trip through the scheduler, and
// with it the pump's next read, in front of every write.)
class StreamChannel {
 public:
  StreamChannel(asio::any_io_executor ex, std::size_t capacity)
      : ex_(std::move(ex)), capacity_(capacity) {}
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // The sending end. Queues `item` if there is room (taking it); false when full or closed,
  // `item` untouched.
  bool try_send(BodyItem& item);
  // Resumes a waiting receiver at once if anything is queued: it takes and writes all of it
  // before this returns (unless its write has to wait for the browser).
  void flush();
  // Completes when there is room, or with an error once the channel is closed.
  awaitable<error_code> wait_for_room();
  // The sender is gone: the receiver sees what is queued, then the end of the items.
  void sender_done();

  // The receiving end. Takes the oldest item; false when none is queued.
  bool try_receive(BodyItem& out);
  // Completes when an item is queued (without taking it); operation_aborted when cancelled,
  // eof when the sender is gone and nothing is left.
  awaitable<error_code> wait_for_items();
  // The receiver is gone: drops the queue, wakes a waiting sender; sends fail from now on.
  void close();
  bool closed() const { return closed_; }

 private:
  // A suspended waiter: the completion handler of one wait, kept until it is resumed.
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume(error_code ec) = 0;
  };
  // A wait may carry a cancellation handler that refers to this channel (see wait_for_items),
  // installed in a slot that can outlive the wait and the channel. It is removed before the
  // wait completes, so that a later signal on that slot calls nothing stale. (A wait dropped
  // without completing goes only with the executor's shutdown, when the slot may be gone too.)
  template <class Handler>
  struct Waiting final : WaiterBase {
    explicit Waiting(Handler&& h) : handler(std::move(h)) {}
    void resume(error_code ec) override {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    }
    Handler handler;
  };
  using Waiter = std::unique_ptr<WaiterBase>;
  template <class Handler>
  static Waiter hold(Handler&& h) {
    return std::make_unique<Waiting<std::decay_t<Handler>>>(std::forward<Handler>(h));
  }
  // Resumes `w` with `ec`: inline when `now` and already on the executor, else posted.
  void wake(Waiter& w, error_code ec, bool now);

  asio::any_io_executor ex_;
  std::size_t capacity_;
  std::list<BodyItem> queue_;  // a list: an idle stream's empty queue costs nothing
  bool closed_ = false;
  bool sender_done_ = false;
  Waiter receiver_;
  Waiter sender_;
};

// What the pump and the browser's response share, and nothing else.
struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::weak_ptr<Connection> runner_conn)
      : channel(ex, stream_channel_items), runner(std::move(runner_conn)) {}

  StreamChannel channel;
  // Lets the receiving side wake a pump that waits on a silent runner.
  std::weak_ptr<Connection> runner;
};

// The pump's end of the channel.
class BodySender {
 public:
  explicit BodySender(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  BodySender(BodySender&&) noexcept = default;
  BodySender& operator=(BodySender&&) = delete;
  ~BodySender();

  bool receiver_gone() const { return state_->channel.closed(); }
  // Queues `item` without waiting if there is room (taking it); false when full or closed.
  bool try_send(BodyItem& item) { return state_->channel.try_send(item); }
  // Hands queued items to the browser's side now; the pump calls it before every read that
  // may wait for the runner, so queued events never wait for more data.
  void flush() { state_->channel.flush(); }
  // Waits for room; false once the receiving end is gone (the item is then dropped).
  // Arguments are taken by reference and callers pass named values: g++ 12 copies temporaries
  // handed to a coroutine inside co_await bytewise, which breaks strings.
  awaitable<bool> send(BodyItem&& item);
  awaitable<bool> send_data(std::string&& bytes);
  awaitable<void> send_error(std::string&& text);
  // The regular end of the body (flushed at once).
  awaitable<void> finish();

 private:
  std::shared_ptr<StreamState> state_;
};

// The browser's end: an http::BodyStream over the channel. Destroying it stops the pump at once:
// it marks the receiver gone, wakes a pump waiting for room, and shuts the runner socket down so
// that a pump waiting for the runner wakes as well.
class ChannelBody final : public http::BodyStream {
 public:
  explicit ChannelBody(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}
  ~ChannelBody() override;

  awaitable<error_code> next(std::vector<std::string>& out) override;

  // The text of the error item that aborted the body, if any.
  const std::string& error_text() const { return error_; }

 private:
  // Appends or records one item; true when it ends the batch (end or error).
  bool take(BodyItem&& item, std::vector<std::string>& out);

  std::shared_ptr<StreamState> state_;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
};

// The body as raw pieces of at most raw_piece_bytes, until the runner closes.
awaitable<void> pipe_raw(BufferedReader reader, BodySender tx);
// The chunk data of a chunked body, one item per chunk, until the size-0 chunk.
awaitable<void> pipe_chunked(BufferedReader reader, BodySender tx);

}  // namespace kova::proxy
