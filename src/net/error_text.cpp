/*
 * Formats operating-system errors, Asio errors and spawned-task exceptions the way the program
 * prints them.
 */
#include <cstdio>
#include <cstring>

#include "net.hpp"

namespace kova {

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

std::string error_text(const error_code& ec) {
  // Values in the system and generic categories are errno numbers, so they share the "TEXT (os
  // error N)" form.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  // End of stream gets a fixed wording instead of the category's own message.
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

void report_exception(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s: %s\n", what, ex.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n", what);
  }
}

}  // namespace kova
