// Where the service's Unix sockets live: <socket dir>/kova_runner_rhai/<name>.sock.
// The socket directory is KOVA_SOCKET_DIR when set (and valid UTF-8), else $HOME/kova/var/sockets.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kova::sockets {

inline constexpr std::string_view service_name = "kova_runner_rhai";

// Mode of a service's directory: the group may enter, so that a reverse proxy in it can reach
// the sockets (themselves 0660); nobody else.
inline constexpr mode_t service_dir_mode = 0750;

// Why a path cannot be used, as the text that follows "Error: ". Both it and a path can be made
// from a string, so a result holding a path is built with in_place_value.
struct DirError {
  std::string message;
};

// Joins two path parts with one "/" unless the left already ends with one; an empty left gives
// right.
std::string join(std::string_view left, std::string_view right);

// The socket directory, read from the environment on every call.
// Stops the process (status 101, "HOME must be set") when neither variable is usable.
std::string socket_dir();

// Creates `path` with its missing ancestors. A directory made here gets exactly `mode` (`path`
// itself) or 0700 (an ancestor), whatever the umask; existing directories are left as they are.
// Anything but a directory in the way is an error.
boost::system::error_code create_dirs(const std::string& path, mode_t mode);

// How a check treats a symbolic link at the path itself.
enum class Link { follow, refuse };

// Why `path` may not hold the service's sockets or logs: "owned by another user (uid N)",
// "writable by group or others (mode 0NNN)", or with Link::refuse "a symbolic link". Nothing
// when it is fine, and nothing when it is missing or not a directory at all: whatever uses it
// next reports that with the operating system's error.
std::optional<std::string> untrusted_dir(const std::string& path, Link link);

// The service's directory inside the socket directory, created with missing ancestors (see
// create_dirs; the service directory gets service_dir_mode). The socket directory, when it
// exists, and the service directory must both be the effective user's alone (untrusted_dir,
// following a link): otherwise "socket directory <path> is <reason>", before anything is made
// inside the socket directory.
boost::system::result<std::string, DirError> service_socket_dir(std::string_view service);

// The service directory (made sure to exist and checked) joined with name + ".sock".
boost::system::result<std::string, DirError> socket_path(std::string_view service,
                                                         std::string_view name);

// The runner's socket, <socket dir>/kova_runner_rhai/rpc.sock. Creates nothing.
std::string runner_rpc_socket();

}  // namespace kova::sockets
