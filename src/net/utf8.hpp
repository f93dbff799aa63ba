// UTF-8 checks and lossy decoding: the one rule for the router, the start-up records and the
// relays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every maximal invalid subpart replaced by U+FFFD (the Unicode Standard's substitution
// practice); valid input comes back unchanged.
std::string utf8_lossy(std::string_view s);
// The same for text the caller gives away: valid input is moved through without a copy.
std::string utf8_lossy(std::string&& s);

// Length of the well-formed sequence starting at s[i] (i < s.size()); or, as a negative
// number, the length of the maximal invalid subpart there (at least 1), which a lossy decoder
// replaces by one U+FFFD.
int utf8_sequence_at(std::string_view s, std::size_t i);

}  // namespace kova
