// Decoding of compressed bodies, to check that an encoded answer gives back exactly the bytes it
// stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::test {

// The bytes of a whole gzip stream; nothing when it is malformed, cut short or followed by more.
std::optional<std::string> gunzip(std::string_view in);
// The same for a whole Brotli stream.
std::optional<std::string> unbrotli(std::string_view in);
// A body decoded by the value of its Content-Encoding (none: as it is); nothing for another coding.
std::optional<std::string> decode_body(std::string_view body,
                                       const std::optional<std::string>& coding);
// The body of a raw response decoded by its Content-Encoding.
std::optional<std::string> decoded_body(std::string_view response);

}  // namespace kova::test
