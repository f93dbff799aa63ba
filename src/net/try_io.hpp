// Socket sends and receives tried at once, without waiting: a reply that fits the socket's
// buffer leaves in one system call, with no trip through the reactor. The calls carry
// MSG_DONTWAIT, so they never wait whatever mode the socket is in.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "net.hpp"

namespace kova::net {

// Puts a connected socket in non-blocking mode, as the reactor wants it.
inline void prepare_socket(unix_socket& socket, error_code& ec) {
  ec = {};
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
}

namespace details {
inline error_code last_error() {
  return error_code(errno, boost::system::system_category());
}
}  // namespace details

// Sends what fits now of `buffers` (up to 16 pieces; callers pass fewer). would_block when
// nothing fits.
template <class Buffers>
std::size_t try_send(unix_socket& socket, const Buffers& buffers, error_code& ec) {
  std::array<iovec, 16> iov;
  std::size_t count = 0;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
    asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  ec = {};
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = details::last_error();
    return 0;
  }
}

// Receives what is there now, up to the buffer's size; would_block when nothing is, eof at the
// end of the stream.
inline std::size_t try_receive(unix_socket& socket, asio::mutable_buffer into, error_code& ec) {
  ec = {};
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (into.size() != 0) ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = details::last_error();
    return 0;
  }
}

}  // namespace kova::net
