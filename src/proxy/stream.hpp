// A relayed body on its way from the runner to the browser: the pump reads the runner's body
// (raw or de-chunked) and feeds a bounded channel; the browser's response pulls from it.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
// end. The end travels as an item because closing the channel would discard what is queued.
struct BodyItem {
  enum class Kind : std::uint8_t { data, error, end };
  BodyItem() = default;
  BodyItem(Kind k, std::string b) : kind(k), bytes(std::move(b)) {}

  Kind kind = Kind::end;
  std::string bytes;  // the data, or the error text
};

// Channel traits that queue items in a list: an idle stream's empty queue then costs nothing,
// where the default deque keeps a 512-byte block even when empty.
template <typename... Signatures>
struct ListChannelTraits : asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = ListChannelTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

// What the pump and the browser's response share, and nothing else.
struct StreamState {
  using Channel = asio::experimental::basic_concurrent_channel<asio::any_io_executor,
                                                               ListChannelTraits<>,
                                                               void(error_code, BodyItem)>;

  StreamState(const asio::any_io_executor& ex, std::weak_ptr<Connection> runner_conn)
      : channel(ex, stream_channel_items), runner(std::move(runner_conn)) {}

  Channel channel;
  // Set once the browser's response is gone; the pump stops at its next step.
  std::atomic<bool> receiver_gone{false};
  // Lets the receiving side wake a pump that waits on a silent runner.
  std::weak_ptr<Connection> runner;
};

// The pump's end of the channel.
class BodySender {
 public:
  explicit BodySender(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

  bool receiver_gone() const { return state_->receiver_gone.load(); }
  // Waits for room; false once the receiving end is gone (the item is then dropped).
  // Arguments are taken by reference and callers pass named values: g++ 12 copies temporaries
  // handed to a coroutine inside co_await bytewise, which breaks strings.
  awaitable<bool> send(BodyItem&& item);
  awaitable<bool> send_data(std::string&& bytes);
  awaitable<void> send_error(std::string&& text);
  // The regular end of the body.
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
