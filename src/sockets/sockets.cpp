#include "sockets.hpp"

#include "utf8.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kova::sockets {
namespace {

const char* usable_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && valid_utf8(v)) ? v : nullptr;
}

// mkdir -p with mode 0777 under the umask; existing directories are fine.
boost::system::error_code create_dirs(const std::string& path) {
  if (path.empty()) return {};
  std::string prefix;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return {errno, boost::system::system_category()};
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {errno, boost::system::system_category()};
  if (!S_ISDIR(st.st_mode)) return {EEXIST, boost::system::system_category()};
  return {};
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
  std::fputs("HOME must be set\n", stderr);
  std::exit(101);
}

boost::system::result<std::string> service_socket_dir(std::string_view service) {
  std::string dir = join(socket_dir(), service);
  if (auto ec = create_dirs(dir)) return ec;
  return dir;
}

boost::system::result<std::string> socket_path(std::string_view service, std::string_view name) {
  auto dir = service_socket_dir(service);
  if (!dir) return dir.error();
  return join(*dir, std::string(name) + ".sock");
}

std::string runner_rpc_socket() { return join(join(socket_dir(), service_name), "rpc.sock"); }

}  // namespace kova::sockets
