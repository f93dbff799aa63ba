// Which I/O backend serves: io_uring when the build chose it and the kernel allows it, epoll
// otherwise (see KOVA_IO_BACKEND in CMakeLists.txt and KOVA_UI_IO_BACKEND in the README).
#pragma once

namespace kova {

// Returns when this executable is to serve. An io_uring build whose kernel refuses io_uring, or
// which is asked for epoll, replaces this process with its epoll twin; refusals say one line on
// standard error. A setting it cannot honour ends the process with "Error: ..." and status 1.
void choose_io_backend(char** argv);

}  // namespace kova
