/*
 * Text helpers for the runner client that work on string views without copying: white-space
 * splitting and trimming walk valid UTF-8 one code point at a time, with `length_at` and
 * `space_at` together deciding how far to step and whether that code point is space. Number
 * parsing sends both the decimal and the hexadecimal forms through one checked digit loop.
 * Case-insensitive comparison and percent-encoding work byte by byte and ignore anything beyond
 * ASCII.
 */
#include "text.hpp"

#include <cstdint>

#include "utf8.hpp"

namespace kova::proxy {
namespace {

// Decodes the code point of the valid sequence at `i` of length `len`.
char32_t decode(std::string_view s, std::size_t i, int len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The length picks how many low bits of the lead byte to keep, and each following byte adds six
  // bits; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  switch (len) {
    case 1:
      return byte(i);
    case 2:
      return (char32_t(byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3:
      return (char32_t(byte(i) & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) |
             (byte(i + 2) & 0x3F);
    default:
      return (char32_t(byte(i) & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3F) << 12) |
             (char32_t(byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  }
}

// The White_Space property of Unicode.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the code point at `i` of valid text (invalid bytes count as one byte, non-space).
int length_at(std::string_view s, std::size_t i) {
  // A byte that starts no valid sequence steps by one, so the scanning loops always move forward.
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  const int n = utf8_sequence_at(s, i);
  return n > 0 ? n : 1;
}

bool space_at(std::string_view s, std::size_t i, int len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return is_space(b);  // head lines are ASCII: skip the decoding
  // Only a valid sequence is decoded; invalid bytes never count as space, so they stay inside a
  // word.
  return utf8_sequence_at(s, i) > 0 && is_space(decode(s, i, len));
}

template <class T>
struct Parsed {
  std::optional<T> value;
  NumberError error{};
};

// The digit loop shared by both number forms: each byte is checked to be a digit before the
// value is multiplied and added, so an overflow is reported even if a bad digit follows it.
template <class T>
Parsed<T> parse_unsigned(std::string_view s, unsigned radix) {
  if (s.empty()) return {std::nullopt, NumberError::empty};
  // A lone sign is an invalid digit, not an empty text; a "-" followed by digits also fails in the
  // loop, at the "-" itself.
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1)
    return {std::nullopt, NumberError::invalid_digit};
  if (s[0] == '+') s.remove_prefix(1);
  T value = 0;
  for (const char ch : s) {
    unsigned digit;
    if (ch >= '0' && ch <= '9') {
      digit = unsigned(ch - '0');
    } else if (radix == 16 && ch >= 'a' && ch <= 'f') {
      digit = unsigned(ch - 'a' + 10);
    } else if (radix == 16 && ch >= 'A' && ch <= 'F') {
      digit = unsigned(ch - 'A' + 10);
    } else {
      return {std::nullopt, NumberError::invalid_digit};
    }
    // This tests value * radix + digit > max without overflowing; for uint16 in decimal, 6553
    // followed by 6 fails because (65535 - 6) / 10 = 6552, while 6553 followed by 5 gives 65535.
    if (value > (T(~T(0)) - digit) / radix) return {std::nullopt, NumberError::too_large};
    value = T(value * radix + digit);
  }
  return {value, NumberError{}};
}

}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means the scan is between words; any other value is where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const int len = length_at(text, i);
    if (space_at(text, i, len)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += std::size_t(len);
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int len = length_at(text, begin);
    if (!space_at(text, begin, len)) break;
    begin += std::size_t(len);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back up to the first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const int len = length_at(text, start);
    if (start + std::size_t(len) != end || !space_at(text, start, len)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::string_view number_error_text(NumberError e) {
  switch (e) {
    case NumberError::invalid_digit:
      return "invalid digit found in string";
    case NumberError::too_large:
      return "number too large to fit in target type";
    case NumberError::empty:
      break;
  }
  // `empty` and any other value fall through to here, so every path returns a text.
  return "cannot parse integer from empty string";
}

U16Parse parse_u16_decimal(std::string_view text) {
  const auto p = parse_unsigned<std::uint16_t>(text, 10);
  return {p.value, p.error};
}

U64Parse parse_u64_hex(std::string_view text) {
  const auto p = parse_unsigned<std::uint64_t>(text, 16);
  return {p.value, p.error};
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Bytes of 0x80 and above are compared unchanged, so no non-ASCII letters are folded.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // This reserves only for the unescaped case; each escaped byte grows the output by three
  // characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, so a space (0x20) becomes "%20".
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

}  // namespace kova::proxy
