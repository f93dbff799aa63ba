#include "sockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "net.hpp"
#include "utf8.hpp"

namespace kova::sockets {
namespace {

const char* usable_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && valid_utf8(v)) ? v : nullptr;
}

boost::system::error_code last_error() {
  return {errno, boost::system::system_category()};
}

}  // namespace

std::string join(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  std::string out(left);
  if (out.back() != '/') out += '/';
  out += right;
  return out;
}

std::string socket_dir() {
  if (const char* dir = usable_env("KOVA_SOCKET_DIR")) return dir;
  if (const char* home = usable_env("HOME")) return join(home, "kova/var/sockets");
  // A fatal stop: _Exit ends the process without running static destructors, which other
  // threads (the logger's writer, the runtime) may still be using when this is reached.
  std::fputs("HOME must be set\n", stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

boost::system::error_code create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix == "/") continue;
    const bool last = path.find_first_not_of('/', pos) == std::string::npos;
    const mode_t want = last ? mode : 0700;
    if (::mkdir(prefix.c_str(), want) == 0) {
      // The umask may have taken bits away: give what was made here exactly its mode, and
      // never through a link someone put in its place meanwhile.
      if (::fchmodat(AT_FDCWD, prefix.c_str(), want, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    } else if (errno != EEXIST) {
      return last_error();
    }
    if (last) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return {EEXIST, boost::system::system_category()};
  return {};
}

std::optional<std::string> untrusted_dir(const std::string& path, Link link) {
  struct stat st;
  if (link == Link::refuse) {
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
  } else if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid())
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "writable by group or others (mode " + std::string(mode) + ")";
  }
  return std::nullopt;
}

boost::system::result<std::string, DirError> service_socket_dir(std::string_view service) {
  // Another account's directory (or one it may write to) could hand the socket to a listener
  // of its own: checked before anything is made in it, and the service directory after.
  const std::string base = socket_dir();
  if (auto why = untrusted_dir(base.empty() ? "." : base, Link::follow)) {
    return DirError{"socket directory " + (base.empty() ? std::string(".") : base) + " is " + *why};
  }
  std::string dir = join(base, service);
  if (auto ec = create_dirs(dir, service_dir_mode)) return DirError{error_text(ec)};
  if (auto why = untrusted_dir(dir, Link::follow))
    return DirError{"socket directory " + dir + " is " + *why};
  return {boost::system::in_place_value, std::move(dir)};
}

boost::system::result<std::string, DirError> socket_path(std::string_view service,
                                                         std::string_view name) {
  auto dir = service_socket_dir(service);
  if (!dir) return dir.error();
  return {boost::system::in_place_value, join(*dir, std::string(name) + ".sock")};
}

std::string runner_rpc_socket() {
  return join(join(socket_dir(), service_name), "rpc.sock");
}

}  // namespace kova::sockets
