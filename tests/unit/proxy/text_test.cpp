/*
 * Tests the text helpers used for HTTP parsing: whitespace splitting and trimming that also treat
 * multibyte Unicode spaces as spaces, strict decimal and hexadecimal parsing that reports why it
 * failed, whole-text ASCII case-insensitive comparison, and percent-encoding of one path segment.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace kova::proxy {
namespace {

TEST(Whitespace, SplitsAndTrimsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_whitespace("HTTP/1.1 200 OK\r\n"), (V{"HTTP/1.1", "200", "OK"}));
  EXPECT_EQ(split_whitespace("  a\t\tb  "), (V{"a", "b"}));
  // The literal is split into adjacent pieces because a hex escape would otherwise take the
  // following b or c, both hex digits, into its value.
  EXPECT_EQ(split_whitespace("a\xC2\xA0"
                             "b\xE3\x80\x80"
                             "c"),
            (V{"a", "b", "c"}));  // NBSP, U+3000
  // Input made only of whitespace gives no fields, not empty ones.
  EXPECT_EQ(split_whitespace("\r\n"), V{});
  EXPECT_EQ(split_whitespace("\xC3\xA9 x"), (V{"\xC3\xA9", "x"}));

  EXPECT_EQ(trim_whitespace("  text/plain \t"), "text/plain");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80v\xC2\xA0"), "v");
  EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");  // a non-space multibyte end stays
  EXPECT_EQ(trim_whitespace(" \t "), "");

  // Any trailing run of CR and LF, in any order, is removed, but a space before that run stays.
  EXPECT_EQ(trim_line_end("a\r\r\n"), "a");
  EXPECT_EQ(trim_line_end("a\n\r\n\r"), "a");
  EXPECT_EQ(trim_line_end("a \n"), "a ");
}

TEST(Numbers, DecimalStatusCodes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> value;
    NumberError error;
  };
  // Accepted forms are one leading +, leading zeros and values up to 65535. A lone sign, any
  // minus, a second + or a non-ASCII digit gives invalid_digit.
  const Case cases[] = {
      {"200", 200, {}},
      {"+204", 204, {}},
      {"0", 0, {}},
      {"00042", 42, {}},
      {"65535", 65535, {}},
      {"65536", std::nullopt, NumberError::too_large},
      {"99999999999999999999", std::nullopt, NumberError::too_large},
      {"70000a", std::nullopt, NumberError::too_large},  // the overflow comes before the letter
      {"2x0", std::nullopt, NumberError::invalid_digit},
      {"+", std::nullopt, NumberError::invalid_digit},
      {"-", std::nullopt, NumberError::invalid_digit},
      {"-1", std::nullopt, NumberError::invalid_digit},
      {"++1", std::nullopt, NumberError::invalid_digit},
      {"\xD9\xA2", std::nullopt, NumberError::invalid_digit},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    const auto p = parse_u16_decimal(c.text);
    EXPECT_EQ(p.value, c.value) << c.text;
    // The error kind is compared only for the failing cases.
    if (!c.value) EXPECT_EQ(p.error, c.error) << c.text;
  }
  EXPECT_EQ(number_error_text(NumberError::invalid_digit), "invalid digit found in string");
  EXPECT_EQ(number_error_text(NumberError::too_large), "number too large to fit in target type");
}

// Letters of either case and one leading + are accepted. Leading zeros are skipped before
// counting, so the limit is sixteen significant digits. Empty text, a lone sign, a space or a 0x
// prefix fails.
TEST(Numbers, HexadecimalChunkSizes) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"5", 5},
      {"aF", 0xAF},
      {"Af", 0xAF},
      {"+10", 16},
      {"ffffffffffffffff", 0xFFFFFFFFFFFFFFFFull},
      {"0000000000000000005", 5},           // leading zeros do not count
      {"10000000000000000", std::nullopt},  // seventeen significant digits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"g", std::nullopt},
      {"5 5", std::nullopt},
      {"0x5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_u64_hex(text).value, value) << text;
}

TEST(CaseFolding, FoldsAsciiLettersOnlyAndComparesWholeTexts) {
  EXPECT_TRUE(equals_ascii_nocase("Content-Type", "content-type"));
  EXPECT_TRUE(equals_ascii_nocase("CHUNKED", "chunked"));
  // The comparison covers the whole text, so a list that contains the token does not match it.
  EXPECT_FALSE(equals_ascii_nocase("gzip, chunked", "chunked"));
  EXPECT_FALSE(equals_ascii_nocase("chunked ", "chunked"));
  EXPECT_FALSE(equals_ascii_nocase("\xC3\x89", "\xC3\xA9"));  // non-ASCII letters are not folded
}

TEST(PercentEncoding, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(percent_encode_segment("123"), "123");
  EXPECT_EQ(percent_encode_segment("aZ09-._~"), "aZ09-._~");
  // Every byte outside letters, digits and -._~ becomes % followed by two uppercase hex digits, /
  // included, so the result stays a single segment.
  EXPECT_EQ(percent_encode_segment("a/b c\nd"), "a%2Fb%20c%0Ad");
  EXPECT_EQ(percent_encode_segment("%?#&+"), "%25%3F%23%26%2B");
  EXPECT_EQ(percent_encode_segment("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace kova::proxy
