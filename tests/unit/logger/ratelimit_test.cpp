#include "logger/details/ratelimit.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace kova::logger {
namespace {

using testing::FakeClock;
using D = RateDecision;

LoggerConfig limited(std::uint32_t rate = 100, std::uint32_t burst = 200) {
  LoggerConfig c;
  c.rate_limit_per_sec = rate;
  c.rate_limit_burst = burst;
  return c;
}

// Checks src n times and returns how many were admitted before the first non-admission.
int admitted_run(RateLimiter& rl, const char* src, int n) {
  int admitted = 0;
  for (int i = 0; i < n; ++i) {
    if (rl.check(src) != D::Admit) break;
    ++admitted;
  }
  return admitted;
}

TEST(RateLimiter, BurstThenRatePerSecond) {
  FakeClock clock(1000);
  RateLimiter rl(limited(), clock.fn());
  EXPECT_EQ(admitted_run(rl, "s", 300), 200);  // the 201st is refused
  clock.set(1001);
  EXPECT_EQ(admitted_run(rl, "s", 300), 100);
  clock.set(1003);  // two seconds credit 200, capped at the burst
  EXPECT_EQ(admitted_run(rl, "s", 300), 200);
}

TEST(RateLimiter, RefusalConsumesNothing) {
  FakeClock clock(50);
  RateLimiter rl(limited(1, 2), clock.fn());
  EXPECT_EQ(rl.check("s"), D::Admit);
  EXPECT_EQ(rl.check("s"), D::Admit);
  EXPECT_EQ(rl.check("s"), D::Refuse);
  EXPECT_EQ(rl.bucket("s")->tokens, 0.0);
  EXPECT_EQ(rl.bucket("s")->refused_since, std::optional<std::uint64_t>(50));
  clock.set(51);  // a new second credits a token and ends the run of refusals
  EXPECT_EQ(rl.check("s"), D::Admit);
  EXPECT_FALSE(rl.bucket("s")->refused_since);
}

TEST(RateLimiter, ClockSetBackLeadsToBlock) {
  const std::int64_t L = 10'000, t = L - 100;
  FakeClock clock(L);
  RateLimiter rl(limited(), clock.fn());
  ASSERT_EQ(admitted_run(rl, "s", 200), 200);  // tokens used up, nothing refused yet

  struct Step {
    std::int64_t at;
    D expect;
  } steps[] = {
      {t, D::Refuse},      {t + 1, D::Refuse},   {t + 2, D::Blocked},
      {t + 3, D::Blocked}, {t + 31, D::Blocked}, {t + 32, D::Admit},
  };
  for (const auto& s : steps) {
    clock.set(s.at);
    EXPECT_EQ(rl.check("s"), s.expect) << "at t+" << s.at - t;
    if (s.at == t + 2) {
      EXPECT_EQ(rl.bucket("s")->blocked_until, static_cast<std::uint64_t>(t + 32));
    }
  }
  const Bucket b = *rl.bucket("s");
  EXPECT_EQ(b.tokens, 199.0);
  EXPECT_EQ(b.blocked_until, 0u);
  EXPECT_EQ(b.last_seen, static_cast<std::uint64_t>(t + 32));
}

TEST(RateLimiter, BlockedSourceDoesNotHoldOthersBack) {
  FakeClock clock(500);
  RateLimiter rl(limited(1, 1), clock.fn());
  EXPECT_EQ(rl.check("noisy"), D::Admit);
  clock.set(400);  // set back: no credit for three seconds
  EXPECT_EQ(rl.check("noisy"), D::Refuse);
  clock.set(401);
  EXPECT_EQ(rl.check("noisy"), D::Refuse);
  clock.set(402);
  EXPECT_EQ(rl.check("noisy"), D::Blocked);
  EXPECT_EQ(rl.check("quiet"), D::Admit);
}

TEST(RateLimiter, DisabledAdmitsEverythingWithoutBuckets) {
  for (std::optional<std::uint32_t> rate :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
    LoggerConfig c;
    c.rate_limit_per_sec = rate;
    RateLimiter rl(c);
    EXPECT_FALSE(rl.enabled());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rl.check("s"), D::Admit);
    EXPECT_EQ(rl.tracked_sources(), 0u);
  }
}

TEST(RateLimiter, TableBoundEvictsLeastRecentlySeen) {
  FakeClock clock(10);
  LoggerConfig c = limited(1, 1);
  c.max_tracked_sources = 1;
  RateLimiter rl(c, clock.fn());
  // Each new source evicts the other, so both always meet a fresh, full bucket.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rl.check("a"), D::Admit);
    EXPECT_EQ(rl.check("b"), D::Admit);
    EXPECT_EQ(rl.tracked_sources(), 1u);
  }

  c.max_tracked_sources = 2;
  RateLimiter two(c, clock.fn());
  two.check("a");
  clock.set(11);
  two.check("b");
  two.check("a");  // a is now the more recently seen
  clock.set(12);
  two.check("c");  // evicts b
  EXPECT_TRUE(two.bucket("a"));
  EXPECT_FALSE(two.bucket("b"));
  EXPECT_TRUE(two.bucket("c"));
}

TEST(RateLimiter, ZeroSettingsCountAsOne) {
  FakeClock clock(10);
  LoggerConfig c = limited(1, 0);
  c.block_after_secs = 0;
  c.block_secs = 0;
  RateLimiter rl(c, clock.fn());
  EXPECT_EQ(rl.check("s"), D::Admit);    // burst 0 behaves as 1
  EXPECT_EQ(rl.check("s"), D::Blocked);  // block after 1 second of refusals
  EXPECT_EQ(rl.bucket("s")->blocked_until, 11u);
  clock.set(11);
  EXPECT_EQ(rl.check("s"), D::Admit);
}

}  // namespace
}  // namespace kova::logger
