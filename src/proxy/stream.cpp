#include "stream.hpp"

namespace kova::proxy {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the browser's response is aborted with; the text of the error item stays here.
error_code abort_code() {
  return make_error_code(boost::system::errc::io_error);
}

// Moves the complete chunks already buffered onto the channel while it has room, with no
// suspension per chunk: a fast stream brings dozens of small chunks in one read.
void take_buffered_chunks(ChunkDecoder& chunks, BodySender& tx) {
  while (const auto chunk = chunks.buffered_chunk()) {
    BodyItem item(BodyItem::Kind::data, std::string(chunk->data));
    if (!tx.try_send(item)) return;
    chunks.consume(*chunk);
  }
}

}  // namespace

void StreamChannel::wake(Waiter& w, error_code ec, bool now) {
  if (!w) return;
  auto resume = [h = std::move(w), ec]() mutable { h->resume(ec); };
  if (now) {
    asio::dispatch(ex_, std::move(resume));
  } else {
    asio::post(ex_, std::move(resume));
  }
}

bool StreamChannel::try_send(BodyItem& item) {
  if (closed_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(item));
  return true;
}

void StreamChannel::flush() {
  if (!queue_.empty()) wake(receiver_, error_code{}, true);
}

awaitable<error_code> StreamChannel::wait_for_room() {
  if (closed_) co_return asio::error::operation_aborted;
  if (queue_.size() < capacity_) co_return error_code{};
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
      [this](auto handler) { sender_ = hold(std::move(handler)); }, use_tuple);
  co_return ec;
}

void StreamChannel::sender_done() {
  sender_done_ = true;
  wake(receiver_, error_code{}, false);
}

bool StreamChannel::try_receive(BodyItem& out) {
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  wake(sender_, error_code{}, false);
  return true;
}

awaitable<error_code> StreamChannel::wait_for_items() {
  if (!queue_.empty()) co_return error_code{};
  if (closed_) co_return asio::error::operation_aborted;
  if (sender_done_) co_return asio::error::eof;
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
      [this](auto handler) {
        // The browser's response waits here inside a race with the client watcher, which
        // cancels the wait when the client leaves.
        auto slot = asio::get_associated_cancellation_slot(handler);
        receiver_ = hold(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) {
            wake(receiver_, asio::error::operation_aborted, false);
          });
        }
      },
      use_tuple);
  co_return ec;
}

void StreamChannel::close() {
  closed_ = true;
  queue_.clear();
  wake(sender_, asio::error::operation_aborted, false);
}

BodySender::~BodySender() {
  if (state_) state_->channel.sender_done();
}

awaitable<bool> BodySender::send(BodyItem&& item) {
  StreamChannel& channel = state_->channel;
  while (!channel.closed()) {
    if (channel.try_send(item)) co_return true;
    // Full: let the browser's side take what is queued (it may also find the browser gone and
    // close the channel), then wait if it could not.
    channel.flush();
    if (channel.closed()) break;
    if (channel.try_send(item)) co_return true;
    if (co_await channel.wait_for_room()) break;
  }
  co_return false;
}

awaitable<bool> BodySender::send_data(std::string&& bytes) {
  BodyItem item(BodyItem::Kind::data, std::move(bytes));
  co_return co_await send(std::move(item));
}

awaitable<void> BodySender::send_error(std::string&& text) {
  BodyItem item(BodyItem::Kind::error, std::move(text));
  if (co_await send(std::move(item))) flush();
}

awaitable<void> BodySender::finish() {
  BodyItem item(BodyItem::Kind::end, {});
  if (co_await send(std::move(item))) flush();
}

ChannelBody::~ChannelBody() {
  // A pump waiting for room is woken with an error; one that sends later finds the channel
  // closed. A pump waiting for the runner wakes when its socket is shut down.
  state_->channel.close();
  if (auto conn = state_->runner.lock()) conn->shut_down_both();
}

bool ChannelBody::take(BodyItem&& item, std::vector<std::string>& out) {
  switch (item.kind) {
    case BodyItem::Kind::data:
      out.push_back(std::move(item.bytes));
      return false;
    case BodyItem::Kind::error:
      failed_ = true;
      error_ = std::move(item.bytes);
      return true;
    case BodyItem::Kind::end:
      ended_ = true;
      return true;
  }
  return true;
}

awaitable<error_code> ChannelBody::next(std::vector<std::string>& out) {
  if (failed_) co_return abort_code();
  if (ended_) co_return error_code{};
  StreamChannel& channel = state_->channel;
  BodyItem item;
  while (!channel.try_receive(item)) {
    const error_code ec = co_await channel.wait_for_items();
    if (ec == asio::error::eof) {
      // The pump went away without the end of the body (it failed): not a regular end.
      failed_ = true;
      error_ = "stream relay stopped";
      co_return abort_code();
    }
    if (ec) co_return ec;
  }
  bool stop = take(std::move(item), out);
  // Whatever else is queued goes out in the same write.
  while (!stop && channel.try_receive(item)) stop = take(std::move(item), out);
  // Pieces before an error are delivered first; the abort comes with the next call.
  if (out.empty() && failed_) co_return abort_code();
  co_return error_code{};
}

awaitable<void> pipe_raw(BufferedReader reader, BodySender tx) {
  reader.lean_while_waiting();
  for (;;) {
    if (tx.receiver_gone()) co_return;
    if (reader.buffered() == 0) tx.flush();
    auto piece = co_await reader.read_piece(raw_piece_bytes);
    if (!piece) {
      std::string text = piece.error().text;
      co_await tx.send_error(std::move(text));
      co_return;
    }
    if (piece->empty()) {
      co_await tx.finish();
      co_return;
    }
    if (!co_await tx.send_data(std::move(*piece))) co_return;
  }
}

awaitable<void> pipe_chunked(BufferedReader reader, BodySender tx) {
  reader.lean_while_waiting();
  ChunkDecoder chunks(reader);
  while (!tx.receiver_gone()) {
    take_buffered_chunks(chunks, tx);
    // Everything queued goes to the browser before a read that may wait for the runner.
    if (!chunks.next_is_buffered()) tx.flush();
    auto chunk = co_await chunks.next();
    if (!chunk) {
      std::string text = std::move(chunk.error().text);
      co_await tx.send_error(std::move(text));
      co_return;
    }
    if (chunk->empty()) {
      co_await tx.finish();
      co_return;
    }
    if (!co_await tx.send_data(std::move(*chunk))) co_return;
  }
}

}  // namespace kova::proxy
