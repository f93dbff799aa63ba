// The Date header's value (RFC 9110 IMF-fixdate), made at most once per second per thread.
#include <ctime>

#include "http.hpp"

namespace kova::http {

void format_http_date(std::time_t t, std::array<char, 29>& out) {
  static constexpr char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Written by hand: strftime's names follow the locale, the header's never do.
  const auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10 % 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out.data();
  std::copy_n(days[tm.tm_wday], 3, p);
  p[3] = ',';
  p[4] = ' ';
  two(p + 5, tm.tm_mday);
  p[7] = ' ';
  std::copy_n(months[tm.tm_mon], 3, p + 8);
  p[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(p + 12, year / 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, tm.tm_hour);
  p[19] = ':';
  two(p + 20, tm.tm_min);
  p[22] = ':';
  two(p + 23, tm.tm_sec);
  std::copy_n(" GMT", 4, p + 25);
}

std::string_view http_date_now() {
  // Each worker thread keeps its own copy, so answering needs no lock and no formatting
  // except on the first answer of a new second.
  thread_local std::time_t shown = -1;
  thread_local std::array<char, 29> text;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    format_http_date(now, text);
    shown = now;
  }
  return {text.data(), text.size()};
}

}  // namespace kova::http
