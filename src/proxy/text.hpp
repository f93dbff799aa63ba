// Text rules of the runner client: Unicode white space, the number forms of status codes and
// chunk sizes, ASCII case folding and path-segment encoding. UTF-8 checks and repair are in
// utf8.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::proxy {

// Splits valid UTF-8 text at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// Removes every CR and LF at the end, in any number and order.
std::string_view trim_line_end(std::string_view line);

// Why a number did not parse; the texts are the ones reported to callers.
enum class NumberError { invalid_digit, too_large, empty };
std::string_view number_error_text(NumberError e);

// Unsigned decimal (status codes) and hexadecimal (chunk sizes): an optional leading "+", then
// digits only, no other sign; a value beyond the type fails as too large.
struct U16Parse {
  std::optional<std::uint16_t> value;
  NumberError error{};
};
U16Parse parse_u16_decimal(std::string_view text);

struct U64Parse {
  std::optional<std::uint64_t> value;
  NumberError error{};
};
U64Parse parse_u64_hex(std::string_view text);

// Whole-text comparison with ASCII letters folded to lower case, nothing else folded.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// One path segment: every byte other than ASCII letters, digits and "-._~" becomes %XX.
std::string percent_encode_segment(std::string_view text);

}  // namespace kova::proxy
