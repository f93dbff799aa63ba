/*
 * Tests the pure helpers that turn a log entry into a place and a line. src_to_dir maps a dotted
 * source name of one to three parts onto nested directories under the root. src_to_path adds a
 * daily file named by the month and day of a wall clock, and epoch_to_date_label computes that
 * label from UTC seconds. format_line writes the tab-separated record after cleaning the tags and
 * running sanitize_content on the content.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace kova::logger {
namespace {

using testing::FakeClock;
using testing::kNov14;
namespace fs = std::filesystem;

// Each dot starts a new directory level; spaces and non-ASCII letters stay as they are.
TEST(SrcToDir, AcceptsOneToThreeParts) {
  const fs::path root = "/r";
  struct Case {
    const char* src;
    const char* dir;
  } cases[] = {
      {"kova_runner_rhai_ui", "/r/kova_runner_rhai_ui"},
      {"a.b", "/r/a/b"},
      {"a.b.c", "/r/a/b/c"},
      {"with space.ünï", "/r/with space/ünï"},
  };
  for (const auto& c : cases) {
    auto dir = src_to_dir(root, c.src);
    ASSERT_TRUE(dir) << c.src;
    EXPECT_EQ(*dir, fs::path(c.dir));
  }
}

// Empty parts, a dot at either end, path separators of either kind, and .. are all refused as
// invalid names. More than three parts is a separate error that carries the count.
TEST(SrcToDir, RefusesBadNames) {
  struct Case {
    const char* src;
    const char* text;
  } cases[] = {
      {"", "invalid log src ''"},
      {".", "invalid log src '.'"},
      {"a.", "invalid log src 'a.'"},
      {".a", "invalid log src '.a'"},
      {"a..b", "invalid log src 'a..b'"},
      {"a/b", "invalid log src 'a/b'"},
      {"a\\b", "invalid log src 'a\\b'"},
      {"..", "invalid log src '..'"},
      {"a.b.c.d", "log src 'a.b.c.d' has 4 parts, max is 3"},
      {"a.b.c.d.e", "log src 'a.b.c.d.e' has 5 parts, max is 3"},
      // The empty part is refused before the parts are counted.
      {"a..b.c.d", "invalid log src 'a..b.c.d'"},
  };
  for (const auto& c : cases) {
    auto dir = src_to_dir("/r", c.src);
    ASSERT_FALSE(dir) << c.src;
    EXPECT_EQ(dir.error().message(), c.text);
    // src_to_path_for_date validates with the same rules and returns an equal error.
    auto path = src_to_path_for_date("/r", c.src, "01-01");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), dir.error());
  }
  // The too_many_parts error exposes its part count, 4 here.
  EXPECT_EQ(src_to_dir("/r", "a.b.c.d").error().parts(), 4u);
}

// The file is named MM-DD.log inside the source's directory and carries no year.
TEST(SrcToPath, DailyFileUnderRoot) {
  FakeClock clock(kNov14);
  auto p = src_to_path("/home/op/kova/var/logs", "billing.api.v2", clock.fn());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, fs::path("/home/op/kova/var/logs/billing/api/v2/11-14.log"));

  // Same month and day in another year: the same file name.
  clock.set(kNov14 - 365 * 86400);
  EXPECT_EQ(*src_to_path("/r", "s", clock.fn()), fs::path("/r/s/11-14.log"));

  // A clock before the epoch counts as 0.
  clock.set(-5);
  // A negative clock is treated as epoch 0, whose label is 01-01.
  EXPECT_EQ(*src_to_path("/r", "s", clock.fn()), fs::path("/r/s/01-01.log"));
  // The date can also be passed directly as a label, here a leap day.
  EXPECT_EQ(*src_to_path_for_date("/r", "a.b", "02-29"), fs::path("/r/a/b/02-29.log"));
}

// Labels follow UTC day boundaries: 86399 seconds is still the first day, 86400 starts the second,
// and leap days follow the Gregorian rule up to the largest 32-bit value.
TEST(EpochToDateLabel, Table) {
  struct Case {
    std::uint64_t secs;
    const char* label;
  } cases[] = {
      {0, "01-01"},          {86399, "01-01"},
      {86400, "01-02"},      {1709164800, "02-29"},  // 2024-02-29T00:00:00Z
      {1735603200, "12-31"},                         // 2024-12-31T00:00:00Z
      {1735689599, "12-31"},                         // 2024-12-31T23:59:59Z
      {1735689600, "01-01"},                         // 2025-01-01T00:00:00Z
      {1749988800, "06-15"},                         // 2025-06-15T12:00:00Z
      {951782400, "02-29"},                          // 2000-02-29 (divisible by 400)
      {4107542400, "03-01"},                         // 2100-03-01 (2100 is not a leap year)
      {1700000000, "11-14"}, {4294967295, "02-07"},  // 2106-02-07
  };
  for (const auto& c : cases) EXPECT_EQ(epoch_to_date_label(c.secs), c.label) << c.secs;
}

// Builds an entry from source s; the defaults give the kNov14 timestamp, ref 0 and level 10 that
// most cases use.
LogEntry entry(std::vector<std::string> tags, std::string content, std::uint32_t ts = kNov14,
               std::uint32_t ref = 0, std::uint8_t level = 10) {
  LogEntry e("s", level, std::move(content));
  e.tags = std::move(tags);
  e.timestamp = ts;
  e.ref_id = ref;
  return e;
}

// A line is timestamp, ref_id, level, comma-joined tags and content, separated by tabs and ending
// in a newline. Whitespace and commas are removed inside each tag. No tags at all is written as -,
// while tags that become empty still count: one empty tag gives an empty field and two give a
// single comma.
TEST(FormatLine, Table) {
  struct Case {
    LogEntry e;
    std::string line;
  } cases[] = {
      {entry({"io", "slow path", "a,b"}, "first line\r\nsecond\tcolumn\n"),
       "1700000000\t0\t10\tio,slowpath,ab\tfirst line[BR]second column[BR]\n"},
      {entry({}, "hello"), "1700000000\t0\t10\t-\thello\n"},
      {entry({" "}, "x"), "1700000000\t0\t10\t\tx\n"},
      {entry({"", ""}, "x"), "1700000000\t0\t10\t,\tx\n"},
      {entry({}, "", 1, 4294967295u, 0), "1\t4294967295\t0\t-\t\n"},
      {entry({}, "x", 7, 12, 255), "7\t12\t255\t-\tx\n"},
      // Every Unicode White_Space character leaves a tag; other non-ASCII stays.
      {entry({"a\t\n\v\f\r b", "c\u0085\u00a0\u1680d",
              "e\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000f", "ü\u200b€"},
             "x"),
       "1700000000\t0\t10\tab,cd,ef,ü\u200b€\tx\n"},
      // Bytes that are not UTF-8 pass through tags untouched.
      {entry({std::string("\xe2\x80", 2), std::string("\xe2\x80\x41", 3)}, "x"),
       "1700000000\t0\t10\t\xe2\x80,\xe2\x80\x41\tx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(c.e), c.line);
}

// Each CR, LF or CRLF becomes one [BR] and each tab becomes one space, so CR followed by a tab
// gives [BR] and then a space. Other control bytes, NUL included, are kept.
TEST(SanitizeContent, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\r\nb", "a[BR][BR]b"},
      {"ends\r", "ends[BR]"},
      {"a\r\tb", "a[BR] b"},
      {"\n\n", "[BR][BR]"},
      {"\n\r", "[BR][BR]"},
      {"a\tb\tc", "a b c"},
      {std::string("nul\0bell\a", 9), std::string("nul\0bell\a", 9)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_content(c.in), c.out);
}

TEST(FormatLine, ZeroTimestampTakesTheClock) {
  FakeClock clock(1234567);
  LogEntry e("s", 10, "x");
  e.timestamp = 0;
  // A timestamp of 0 is replaced by the clock's value when the line is formatted.
  EXPECT_EQ(format_line(e, clock.fn()), "1234567\t0\t10\t-\tx\n");
  clock.set(-1);
  // A negative clock counts as 0 here too.
  EXPECT_EQ(format_line(e, clock.fn()), "0\t0\t10\t-\tx\n");
}

TEST(LogEntryNew, Defaults) {
  // The constructor stamps the entry with the current time; reading epoch_now before and after
  // brackets that value without a fake clock.
  const std::uint32_t before = epoch_now();
  LogEntry e("a.b", 10, "content");
  const std::uint32_t after = epoch_now();
  EXPECT_EQ(e.src, "a.b");
  EXPECT_EQ(e.content, "content");
  EXPECT_EQ(e.level, 10);
  EXPECT_EQ(e.ref_id, 0u);
  EXPECT_TRUE(e.tags.empty());
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
}

}  // namespace
}  // namespace kova::logger
