/*
 * Validates UTF-8 and replaces invalid parts. utf8_sequence_at classifies one position, valid_utf8
 * walks the text with it after an eight-byte ASCII shortcut, and utf8_lossy returns valid input
 * unchanged or rebuilds it through replace_invalid.
 */
#include "utf8.hpp"

#include <cstdint>
#include <cstring>

namespace kova {
namespace {

std::string replace_invalid(std::string_view s) {
  std::string out;
  // This is only a first guess, since each invalid byte may become a three-byte replacement: four
  // lone 0xFF bytes need twelve.
  out.reserve(s.size() + s.size() / 2);
  for (std::size_t i = 0; i < s.size();) {
    const int n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, std::size_t(n)));
      i += std::size_t(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += std::size_t(-n);
    }
  }
  return out;
}

}  // namespace

int utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4). For example, E0 followed by 80 fails the first check and returns -1, so
    // only the lead byte is replaced.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    // A sequence cut short by the end of s counts every byte seen, so E2 82 at the very end
    // returns -2.
    if (k >= s.size()) return -static_cast<int>(k - i);
    const unsigned char b = byte(k);
    const bool ok = n == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -static_cast<int>(k - i);
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII are the common case: eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // If no high bit is set in any of the eight bytes, all of them are ASCII. memcpy reads them
      // without caring about alignment.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const int n = utf8_sequence_at(s, i);
    if (n < 0) return false;
    i += std::size_t(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  return replace_invalid(s);
}

std::string utf8_lossy(std::string&& s) {
  if (valid_utf8(s)) return std::move(s);
  return replace_invalid(s);
}

}  // namespace kova
