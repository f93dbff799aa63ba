#include "stream.hpp"

#include <new>

#include "text.hpp"

namespace kova::proxy {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the browser's response is aborted with; the text of the error item stays here.
error_code abort_code() { return make_error_code(boost::system::errc::io_error); }

}  // namespace

awaitable<bool> BodySender::send(BodyItem&& item) {
  if (receiver_gone()) co_return false;
  // With room in the queue the item is handed over without suspending: every chunk already in
  // the reader's buffer is then queued before the browser's side runs, and they leave in one
  // write instead of one write each. Nothing waits for more data to arrive.
  if (state_->channel.try_send(error_code{}, std::move(item))) co_return true;
  auto [ec] = co_await state_->channel.async_send(error_code{}, std::move(item), use_tuple);
  // A send that lands after the receiver left is as good as failed.
  co_return !ec && !receiver_gone();
}

awaitable<bool> BodySender::send_data(std::string&& bytes) {
  BodyItem item(BodyItem::Kind::data, std::move(bytes));
  co_return co_await send(std::move(item));
}

awaitable<void> BodySender::send_error(std::string&& text) {
  BodyItem item(BodyItem::Kind::error, std::move(text));
  co_await send(std::move(item));
}

awaitable<void> BodySender::finish() {
  BodyItem item(BodyItem::Kind::end, {});
  co_await send(std::move(item));
}

ChannelBody::~ChannelBody() {
  state_->receiver_gone.store(true);
  // A pump waiting for room is woken with an error. One that sends after this finds room,
  // because the queue is emptied next, and then sees receiver_gone: it never waits for good.
  state_->channel.cancel();
  while (state_->channel.try_receive([](error_code, BodyItem) {})) {
  }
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
  std::tuple<error_code, BodyItem> received = co_await state_->channel.async_receive(use_tuple);
  if (const error_code ec = std::get<0>(received)) co_return ec;
  bool stop = take(std::move(std::get<1>(received)), out);
  // Whatever else is queued goes out in the same write.
  while (!stop && state_->channel.try_receive([&](error_code e, BodyItem more) {
    stop = e ? true : take(std::move(more), out);
  })) {
  }
  // Pieces before an error are delivered first; the abort comes with the next call.
  if (out.empty() && failed_) co_return abort_code();
  co_return error_code{};
}

awaitable<void> pipe_raw(BufferedReader reader, BodySender tx) {
  for (;;) {
    if (tx.receiver_gone()) co_return;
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
  std::string line;
  for (;;) {
    if (tx.receiver_gone()) co_return;
    line.clear();
    auto got = co_await reader.read_line(line, max_line_bytes);
    if (!got) {
      IoError e = got.error();
      std::string text = e.kind == IoError::Kind::too_long ? "chunk-size " + e.text : e.text;
      co_await tx.send_error(std::move(text));
      co_return;
    }
    if (*got == 0) {
      // Closed before the last chunk: the body was cut short (a runner that died), which the
      // browser must see as a broken response, not as a finished one.
      std::string text = "early eof";
      co_await tx.send_error(std::move(text));
      co_return;
    }
    std::string_view digits = trim_line_end(line);
    digits = trim_whitespace(digits.substr(0, digits.find(';')));
    const auto size = parse_u64_hex(digits);
    // A malformed size line, like the size-0 chunk, ends the body without an error.
    if (!size.value || *size.value == 0) {
      co_await tx.finish();
      co_return;
    }
    const std::uint64_t n = *size.value;
    if (n > max_chunk_bytes) {
      std::string text = "chunk of " + std::to_string(n) + " bytes is over the limit of " +
                         std::to_string(max_chunk_bytes) + " bytes";
      co_await tx.send_error(std::move(text));
      co_return;
    }
    std::string data;
    bool allocated = true;
    try {
      data.resize(n);
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
    if (!allocated) {
      std::string text = "chunk of " + std::to_string(n) + " bytes could not be allocated";
      co_await tx.send_error(std::move(text));
      co_return;
    }
    auto read = co_await reader.read_exact(data.data(), n);
    if (!read) {
      std::string text = read.error().text;
      co_await tx.send_error(std::move(text));
      co_return;
    }
    // The line end after the data; whatever those two bytes are, and even if they never come,
    // the chunk is delivered.
    char line_end[2];
    (void)co_await reader.read_exact(line_end, sizeof line_end);
    if (!co_await tx.send_data(std::move(data))) co_return;
  }
}

}  // namespace kova::proxy
