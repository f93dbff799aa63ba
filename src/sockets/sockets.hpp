// Where the service's Unix sockets live: <socket dir>/kova_runner_rhai/<name>.sock.
// The socket directory is KOVA_SOCKET_DIR when set (and valid UTF-8), else $HOME/kova/var/sockets.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace kova::sockets {

inline constexpr std::string_view service_name = "kova_runner_rhai";

// Joins two path parts with one "/" unless the left already ends with one; an empty left gives right.
std::string join(std::string_view left, std::string_view right);

// The socket directory, read from the environment on every call.
// Stops the process (status 101, "HOME must be set") when neither variable is usable.
std::string socket_dir();

// The service's directory inside the socket directory, created with missing ancestors (mode 0777 & ~umask).
boost::system::result<std::string> service_socket_dir(std::string_view service);

// The service directory (made sure to exist) joined with name + ".sock".
boost::system::result<std::string> socket_path(std::string_view service, std::string_view name);

// The runner's socket, <socket dir>/kova_runner_rhai/rpc.sock. Creates nothing.
std::string runner_rpc_socket();

}  // namespace kova::sockets
