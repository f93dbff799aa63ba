// Per-source token bucket in whole wall-clock seconds, with a block for sources that keep
// being refused over several seconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logger/clock.hpp"
#include "logger/config.hpp"

namespace kova::logger {

enum class RateDecision : std::uint8_t { Admit = 0, Refuse = 1, Blocked = 2 };

struct Bucket {
  double tokens = 0;
  std::uint64_t last_refill = 0;
  std::uint64_t last_seen = 0;
  std::optional<std::uint64_t> refused_since;
  std::uint64_t blocked_until = 0;  // 0: not blocked
};

class RateLimiter {
 public:
  explicit RateLimiter(const LoggerConfig& config, WallClock clock = {});

  bool enabled() const noexcept { return enabled_; }
  RateDecision check(std::string_view src);

  // A copy of the source's bucket, if it has one.
  std::optional<Bucket> bucket(std::string_view src) const;
  std::size_t tracked_sources() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  bool enabled_;
  double rate_;
  std::uint32_t burst_;
  std::uint32_t block_after_;
  std::uint32_t block_len_;
  std::uint64_t max_sources_;
  WallClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
};

}  // namespace kova::logger
