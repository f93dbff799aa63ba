// UTF-8 checks and lossy decoding shared by the server and the relays.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kova
