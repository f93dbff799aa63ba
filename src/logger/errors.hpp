// Error values of the logging library and a small result type to carry them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace kova::logger {

// "TEXT (os error N)": the form every operating-system error takes in our messages.
std::string describe_os_error(const std::error_code& ec);

class LoggerError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSrc,
    TooManyParts,
    Io,
    ChannelClosed,
    ShutDown,
    MessageTooLarge,
    RateLimited,
  };

  static LoggerError invalid_src(std::string src);
  static LoggerError too_many_parts(std::string src, std::uint64_t parts);
  static LoggerError io(std::error_code ec);
  static LoggerError channel_closed();
  static LoggerError shut_down();
  static LoggerError message_too_large(std::uint64_t size, std::uint64_t max);
  static LoggerError rate_limited(std::string src, std::uint32_t retry_after_secs);

  Kind kind() const noexcept { return kind_; }
  // Payload accessors; each is meaningful only for the kinds that carry it.
  const std::string& src() const noexcept { return src_; }
  std::uint64_t parts() const noexcept { return a_; }
  std::uint64_t size() const noexcept { return a_; }
  std::uint64_t max() const noexcept { return b_; }
  std::uint32_t retry_after_secs() const noexcept { return static_cast<std::uint32_t>(a_); }
  const std::error_code& io_error() const noexcept { return io_; }

  // The one-line text of the error.
  std::string message() const;

  friend bool operator==(const LoggerError&, const LoggerError&) = default;

 private:
  explicit LoggerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string src_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::error_code io_;
};

std::ostream& operator<<(std::ostream& os, const LoggerError& e);

// Either a value or a LoggerError.
template <class T>
class LoggerResult {
 public:
  LoggerResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  LoggerResult(LoggerError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const LoggerError& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, LoggerError> v_;
};

}  // namespace kova::logger
