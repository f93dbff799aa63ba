// The wall clock the logger reads for rate limiting and daily file names. Injectable so
// that a test can move time forwards, backwards or across midnight without sleeping.
#pragma once

#include <cstdint>
#include <functional>

namespace kova::logger {

// Whole seconds since the Unix epoch; negative before it. An empty WallClock means the
// system clock.
using WallClock = std::function<std::int64_t()>;

std::int64_t system_epoch_seconds() noexcept;

// The clock's reading, with any time before the epoch counted as 0.
inline std::uint64_t wall_seconds(const WallClock& clock) noexcept {
  const std::int64_t s = clock ? clock() : system_epoch_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kova::logger
