// Short names for the Asio and Beast pieces the program uses everywhere.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kova {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using unix_socket = asio::local::stream_protocol::socket;
using unix_acceptor = asio::local::stream_protocol::acceptor;
using unix_endpoint = asio::local::stream_protocol::endpoint;
template <class T>
using awaitable = asio::awaitable<T>;
}  // namespace kova

#include <exception>
#include <string>

namespace kova {
// An operating-system error as the program reports it: "TEXT (os error N)".
std::string os_error_text(int errno_value);
// The same for an error code: system errors get the form above, others their own message.
std::string error_text(const error_code& ec);
// For the completion of a spawned task that ends with an exception only through a bug:
// "WHAT: TEXT" (or WHAT alone) on standard error; nothing when `e` is empty.
void report_exception(const char* what, std::exception_ptr e);
}  // namespace kova
