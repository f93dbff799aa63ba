/*
 * Supplies the wall clock reading the logger uses and its default log root. The home directory is
 * taken from HOME, then from the user database, then /tmp.
 */
#include "config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock.hpp"

namespace kova::logger {

std::int64_t system_epoch_seconds() noexcept {
  // Whole seconds are all the logger needs; the coarse clock gives them at a fraction of the cost.
  timespec ts{};
  // A failed clock read counts as the epoch itself.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

namespace {

std::string home_from_user_database() {
  // sysconf may give -1 for no limit, so 4096 is the starting size. Each ERANGE doubles it for up
  // to 8 tries (4096 reaches 524288 on the last), then gives up with an empty string.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // A missing entry or home field yields an empty string, which default_root replaces with /tmp.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path default_root() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    home = home_from_user_database();
  }
  if (home.empty()) home = "/tmp";
  return std::filesystem::path(home) / "kova" / "var" / "logs";
}

LoggerConfig LoggerConfig::defaults() {
  LoggerConfig config;
  config.root = default_root();
  return config;
}

}  // namespace kova::logger
