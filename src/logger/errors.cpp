/*
 * Builds LoggerError values through one factory per kind, each setting the kind and only the
 * payload fields that kind uses, and turns any error into its one-line text. The two numeric slots
 * are shared: too_many_parts and rate_limited keep their number in a_, while message_too_large
 * keeps the size in a_ and the limit in b_, so message() reads them according to the kind.
 */
#include "errors.hpp"

namespace kova::logger {

// A code whose message is M and whose value is 13 gives "M (os error 13)".
std::string describe_os_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

LoggerError LoggerError::invalid_src(std::string src) {
  LoggerError e(Kind::InvalidSrc);
  e.src_ = std::move(src);
  return e;
}

LoggerError LoggerError::too_many_parts(std::string src, std::uint64_t parts) {
  LoggerError e(Kind::TooManyParts);
  e.src_ = std::move(src);
  e.a_ = parts;
  return e;
}

LoggerError LoggerError::io(std::error_code ec) {
  LoggerError e(Kind::Io);
  e.io_ = ec;
  return e;
}

LoggerError LoggerError::channel_closed() {
  return LoggerError(Kind::ChannelClosed);
}

LoggerError LoggerError::shut_down() {
  return LoggerError(Kind::ShutDown);
}

LoggerError LoggerError::message_too_large(std::uint64_t size, std::uint64_t max) {
  LoggerError e(Kind::MessageTooLarge);
  e.a_ = size;
  e.b_ = max;
  return e;
}

LoggerError LoggerError::rate_limited(std::string src, std::uint32_t retry_after_secs) {
  LoggerError e(Kind::RateLimited);
  e.src_ = std::move(src);
  e.a_ = retry_after_secs;
  return e;
}

// Each case reads only the payload its factory set; the limit of 3 in the TooManyParts text is
// fixed here, not taken from the error.
std::string LoggerError::message() const {
  switch (kind_) {
    case Kind::InvalidSrc:
      return "invalid log src '" + src_ + "'";
    case Kind::TooManyParts:
      return "log src '" + src_ + "' has " + std::to_string(a_) + " parts, max is 3";
    case Kind::Io:
      return "logger I/O error: " + describe_os_error(io_);
    case Kind::ChannelClosed:
      return "logger channel closed";
    case Kind::ShutDown:
      return "logger already shut down";
    case Kind::MessageTooLarge:
      return "log message too large: " + std::to_string(a_) + " bytes (max " + std::to_string(b_) +
             ")";
    case Kind::RateLimited:
      return "log source '" + src_ + "' rate-limited (retry after " + std::to_string(a_) + "s)";
  }
  // Reached only for a kind value outside the enumerators, which yields an empty string.
  return {};
}

std::ostream& operator<<(std::ostream& os, const LoggerError& e) {
  return os << e.message();
}

}  // namespace kova::logger
