/*
 * Checks where the logger puts its files when no root is given, the default values of
 * LoggerConfig, and the text of each LoggerError. default_root derives the root from HOME and
 * falls back to the user database entry when HOME is empty or unset. HomeGuard puts HOME back
 * after the tests that change it.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "helpers.hpp"

namespace kova::logger {
namespace {

// Restores HOME when a test has changed it.
class HomeGuard {
 public:
  HomeGuard() {
    // Records HOME at construction; an unset variable leaves saved_ empty, so the destructor can
    // tell it apart from an empty value.
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  ~HomeGuard() {
    // An overwriting setenv restores the saved value; if HOME was unset at construction it is
    // removed again, so a test that set it leaves no trace.
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A trailing slash in HOME does not double the separator, and a relative HOME gives a relative
// root; kova/var/logs is appended in every case.
TEST(DefaultRoot, FollowsHome) {
  HomeGuard guard;
  struct Case {
    const char* home;
    const char* root;
  } cases[] = {
      {"/home/op", "/home/op/kova/var/logs"},
      {"/home/op/", "/home/op/kova/var/logs"},
      {"rel/dir", "rel/dir/kova/var/logs"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(default_root(), std::filesystem::path(c.root)) << c.home;
    // LoggerConfig::defaults reads HOME at call time too, so its root follows each change.
    EXPECT_EQ(LoggerConfig::defaults().root, std::filesystem::path(c.root)) << c.home;
  }
}

TEST(DefaultRoot, EmptyOrUnsetHomeUsesUserDatabase) {
  HomeGuard guard;
  // The expected root is the home directory in the current user's password entry, with the same
  // kova/var/logs suffix.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::filesystem::path expected =
      std::filesystem::path(pw->pw_dir) / "kova" / "var" / "logs";
  ::setenv("HOME", "", 1);
  // An empty HOME is treated the same as an unset one.
  EXPECT_EQ(default_root(), expected);
  ::unsetenv("HOME");
  EXPECT_EQ(default_root(), expected);
}

TEST(LoggerConfigDefaults, MatchTheDocumentedValues) {
  const LoggerConfig c = LoggerConfig::defaults();
  EXPECT_EQ(c.rate_limit_per_sec, std::optional<std::uint32_t>(100));
  EXPECT_EQ(c.rate_limit_burst, 200u);
  EXPECT_EQ(c.block_after_secs, 3u);
  EXPECT_EQ(c.block_secs, 30u);
  EXPECT_EQ(c.max_tracked_sources, 4096u);
  EXPECT_EQ(c.channel_capacity, 100000u);
  EXPECT_EQ(c.flush_interval_ms, 100u);
  EXPECT_EQ(c.write_buffer_bytes, 262144u);
  EXPECT_EQ(c.max_open_files, 128u);
  EXPECT_EQ(c.max_file_bytes, 268435456u);
  EXPECT_EQ(c.max_rotated_files, 8u);
  EXPECT_FALSE(c.fsync_on_shutdown);
}

TEST(LoggerErrorText, EachVariant) {
  struct Case {
    LoggerError error;
    const char* text;
  } cases[] = {
      {LoggerError::invalid_src(""), "invalid log src ''"},
      {LoggerError::invalid_src("a..b"), "invalid log src 'a..b'"},
      {LoggerError::too_many_parts("a.b.c.d", 4), "log src 'a.b.c.d' has 4 parts, max is 3"},
      {LoggerError::io(std::error_code(2, std::system_category())),
       "logger I/O error: No such file or directory (os error 2)"},
      {LoggerError::channel_closed(), "logger channel closed"},
      {LoggerError::shut_down(), "logger already shut down"},
      {LoggerError::message_too_large(5000, 2048), "log message too large: 5000 bytes (max 2048)"},
      {LoggerError::rate_limited("x", 7), "log source 'x' rate-limited (retry after 7s)"},
  };
  // Each message names the offending value. The io case shows the system's text followed by the
  // numeric code, here error 2 of the system category.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace kova::logger
