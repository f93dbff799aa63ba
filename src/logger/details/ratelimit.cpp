/*
 * Decides per source string whether a record may pass. Each source's bucket holds up to burst
 * tokens, refilled at rate per whole second. A source refused through block_after seconds in a row
 * is blocked for block_secs, then starts over full. All buckets share one map under one mutex.
 */
#include "logger/details/ratelimit.hpp"

#include <algorithm>
#include <limits>

namespace kova::logger {

// Zero burst, block and source limits become 1; an absent or 0 rate turns checking off.
RateLimiter::RateLimiter(const LoggerConfig& config, WallClock clock)
    : enabled_(config.rate_limit_per_sec.value_or(0) != 0),
      rate_(static_cast<double>(config.rate_limit_per_sec.value_or(0))),
      burst_(std::max<std::uint32_t>(config.rate_limit_burst, 1)),
      block_after_(std::max<std::uint32_t>(config.block_after_secs, 1)),
      block_len_(std::max<std::uint32_t>(config.block_secs, 1)),
      max_sources_(std::max<std::uint64_t>(config.max_tracked_sources, 1)),
      clock_(std::move(clock)) {}

RateDecision RateLimiter::check(std::string_view src) {
  if (!enabled_) return RateDecision::Admit;
  const std::uint64_t now = wall_seconds(clock_);

  std::lock_guard lock(mu_);
  auto it = buckets_.find(src);
  if (it == buckets_.end()) {
    // At the limit, a linear scan evicts the least recently seen source, so the map never grows
    // past max_sources_.
    if (buckets_.size() >= max_sources_) {
      auto oldest = buckets_.begin();
      for (auto b = buckets_.begin(); b != buckets_.end(); ++b) {
        if (b->second.last_seen < oldest->second.last_seen) oldest = b;
      }
      buckets_.erase(oldest);
    }
    Bucket fresh;
    fresh.tokens = burst_;
    fresh.last_refill = now;
    fresh.last_seen = now;
    it = buckets_.emplace(std::string(src), fresh).first;
  }
  Bucket& b = it->second;
  b.last_seen = now;

  if (b.blocked_until > now) return RateDecision::Blocked;
  // An expired block restores a full bucket rather than refilling from stale timestamps.
  if (b.blocked_until != 0) {
    b.tokens = burst_;
    b.last_refill = now;
    b.refused_since.reset();
    b.blocked_until = 0;
  } else if (now > b.last_refill) {
    b.tokens = std::min(b.tokens + static_cast<double>(now - b.last_refill) * rate_,
                        static_cast<double>(burst_));
    b.last_refill = now;
  }

  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    b.refused_since.reset();
    return RateDecision::Admit;
  }

  if (!b.refused_since) b.refused_since = now;
  // The streak counts seconds inclusively. With block_after 3 and refusals from t=10, t=12 gives
  // run 3 and a block until t=42 for block_secs 30.
  const std::uint64_t run = now >= *b.refused_since ? now - *b.refused_since + 1 : 1;
  if (run < block_after_) return RateDecision::Refuse;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping near the top of the range.
  b.blocked_until = now > kMax - block_len_ ? kMax : now + block_len_;
  b.tokens = 0;
  b.refused_since.reset();
  return RateDecision::Blocked;
}

std::optional<Bucket> RateLimiter::bucket(std::string_view src) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(src);
  if (it == buckets_.end()) return std::nullopt;
  return it->second;
}

std::size_t RateLimiter::tracked_sources() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace kova::logger
